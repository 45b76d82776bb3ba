#include "ProcessInfo.h"

#include <unistd.h>

#include <mutex>

#include "foundation/FoundationStandIn.h"

namespace foundation {
namespace {

constexpr OperatingSystemVersion kDefaultVersion{26, 0, 0};

struct VersionSetting {
  std::mutex mutex;
  OperatingSystemVersion version = kDefaultVersion;
};

VersionSetting& versionSetting() {
  // Allocated once and never freed, so code that runs during static destruction can still use it.
  static auto* setting = new VersionSetting();
  return *setting;
}

}  // namespace

ProcessInfo& ProcessInfo::processInfo() {
  static auto* info = new ProcessInfo();
  return *info;
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() const {
  std::lock_guard lock(versionSetting().mutex);
  return versionSetting().version;
}

unsigned long long ProcessInfo::physicalMemory() const {
  // sysconf gives -1 for a value it cannot supply, which becomes 0 here; both factors are widened
  // before multiplying.
  long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
}

int ProcessInfo::processorCount() const {
  long count = ::sysconf(_SC_NPROCESSORS_CONF);
  return count > 0 ? static_cast<int>(count) : 1;
}

namespace standin {

void setOperatingSystemVersion(OperatingSystemVersion version) {
  std::lock_guard lock(versionSetting().mutex);
  versionSetting().version = version;
}

void resetOperatingSystemVersion() { setOperatingSystemVersion(kDefaultVersion); }

}  // namespace standin
}  // namespace foundation
