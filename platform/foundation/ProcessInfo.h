// Stand-in for Foundation's process information: the process's arguments,
// recorded by UIApplicationMain as the system would provide them.
#pragma once

#include <string>
#include <vector>

namespace foundation {

class ProcessInfo {
 public:
  static ProcessInfo& processInfo();

  // Main thread only.
  const std::vector<std::string>& arguments() const { return arguments_; }
  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

 private:
  std::vector<std::string> arguments_;
};

}  // namespace foundation
