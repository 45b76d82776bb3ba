// What the tests' controls count and fail of the player's video outputs and
// the image generators. Safe from any thread.
#pragma once

#include "avfoundation/CMTime.h"

namespace avfoundation::internal {

void countVideoOutputCopy();
// Records the request; true when a pending failure takes it.
bool countImageRequestAndTakeFailure(CMTime time);

}  // namespace avfoundation::internal
