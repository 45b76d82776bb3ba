/*
 * Holds process-wide counters for copies and image requests, plus a budget of failures to hand
 * out. One function-local Counts object and its mutex serve both the recording side and the
 * controls that read, arm and reset it.
 */
#include "avfoundation/internal/MediaCounts.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "avfoundation/AVFoundationStandIn.h"

namespace avfoundation::internal {
namespace {

struct Counts {
  std::mutex mutex;
  std::size_t copies = 0;
  std::vector<CMTime> requests;
  int failuresLeft = 0;
};

Counts& counts() {
  static Counts shared;
  return shared;
}

}  // namespace

void countVideoOutputCopy() {
  std::lock_guard lock(counts().mutex);
  ++counts().copies;
}

bool countImageRequestAndTakeFailure(CMTime time) {
  std::lock_guard lock(counts().mutex);
  // The request is recorded before the failure check, so failed ones count too. After
  // failNextImageRequests(2), two calls return true and the third returns false.
  counts().requests.push_back(time);
  if (counts().failuresLeft == 0) return false;
  --counts().failuresLeft;
  return true;
}

}  // namespace avfoundation::internal

namespace avfoundation::standin {

std::size_t videoOutputCopies() {
  std::lock_guard lock(internal::counts().mutex);
  return internal::counts().copies;
}

std::vector<CMTime> imageGeneratorRequests() {
  std::lock_guard lock(internal::counts().mutex);
  return internal::counts().requests;
}

void failNextImageRequests(int count) {
  std::lock_guard lock(internal::counts().mutex);
  // Replaces what was left rather than adding to it; a negative count becomes 0.
  internal::counts().failuresLeft = std::max(count, 0);
}

void resetMediaCounts() {
  std::lock_guard lock(internal::counts().mutex);
  internal::counts().copies = 0;
  internal::counts().requests.clear();
  internal::counts().failuresLeft = 0;
}

}  // namespace avfoundation::standin
