/*
 * Answers the interface idiom from one process-wide atomic, so setting it changes what every later
 * call sees, on any thread.
 */
#include "uikit/UIDevice.h"

#include <atomic>

#include "uikit/UIKitStandIn.h"

namespace uikit {
namespace {
std::atomic<UIUserInterfaceIdiom> gIdiom{UIUserInterfaceIdiom::phone};
}

UIDevice& UIDevice::current() {
  static UIDevice device;
  return device;
}

UIUserInterfaceIdiom UIDevice::userInterfaceIdiom() const { return gIdiom.load(); }

void standin::setIdiom(UIUserInterfaceIdiom idiom) { gIdiom = idiom; }

}  // namespace uikit
