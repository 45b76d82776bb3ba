#include "coreimage/CoreImageStandIn.h"

#include <atomic>

namespace coreimage::standin {
namespace {
std::atomic<int> gImageCreationFailures{0};
}

void reset() { gImageCreationFailures = 0; }

void failNextImageCreations(int count) { gImageCreationFailures = count; }

bool takeImageCreationFailure() {
  int pending = gImageCreationFailures.load();
  while (pending > 0) {
    if (gImageCreationFailures.compare_exchange_weak(pending, pending - 1)) return true;
  }
  return false;
}

}  // namespace coreimage::standin
