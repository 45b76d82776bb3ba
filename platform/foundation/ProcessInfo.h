// Stand-in for Foundation's process information: the process's arguments,
// recorded by UIApplicationMain as the system would provide them, and the
// version of the operating system, 26.0 unless a test chose another.
#pragma once

#include <string>
#include <vector>

namespace foundation {

struct OperatingSystemVersion {
  int majorVersion = 0;
  int minorVersion = 0;
  int patchVersion = 0;

  auto operator<=>(const OperatingSystemVersion&) const = default;
};

class ProcessInfo {
 public:
  static ProcessInfo& processInfo();

  // Main thread only.
  const std::vector<std::string>& arguments() const { return arguments_; }
  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

  // Any thread.
  OperatingSystemVersion operatingSystemVersion() const;
  bool isOperatingSystemAtLeast(OperatingSystemVersion version) const { return operatingSystemVersion() >= version; }
  // The machine's, read at each call.
  unsigned long long physicalMemory() const;
  int processorCount() const;

 private:
  std::vector<std::string> arguments_;
};

}  // namespace foundation
