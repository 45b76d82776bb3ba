#include "ProcessInfo.h"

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

namespace standin {

void setOperatingSystemVersion(OperatingSystemVersion version) {
  std::lock_guard lock(versionSetting().mutex);
  versionSetting().version = version;
}

void resetOperatingSystemVersion() { setOperatingSystemVersion(kDefaultVersion); }

}  // namespace standin
}  // namespace foundation
