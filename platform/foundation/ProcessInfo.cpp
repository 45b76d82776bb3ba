#include "ProcessInfo.h"

namespace foundation {

ProcessInfo& ProcessInfo::processInfo() {
  static auto* info = new ProcessInfo();
  return *info;
}

}  // namespace foundation
