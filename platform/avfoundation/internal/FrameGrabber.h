// Finds and decodes one video frame of an asset by its time, for the image
// generator and the player's video output.
#pragma once

#include <cmath>
#include <string>

#include "avfoundation/internal/MediaInput.h"
#include "foundation/Result.h"

namespace avfoundation::internal {

struct GrabbedFrame {
  FramePtr frame;
  double seconds = 0;  // from the asset's start
  int rotationDegrees = 0;
};

// The frame shown at `seconds` (the last frame starting at or before it)
// when it lies within [seconds - before, seconds + after], else the frame
// of that window nearest to it. Seeks backward to a keyframe first; a
// keyframe inside the window is answered without decoding further.
foundation::Result<GrabbedFrame> grabFrame(const std::string& url, const HTTPHeaders& headers, double seconds,
                                           double before, double after);

}  // namespace avfoundation::internal
