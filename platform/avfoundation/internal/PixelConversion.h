// Decoded frames into the platform's bitmap types, with libswscale.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include "coreimage/CGImage.h"
#include "coreimage/CVPixelBuffer.h"

namespace avfoundation::internal {

// The frame scaled to width x height, as straight RGBA; none on failure.
std::shared_ptr<coreimage::CGImage> toRGBA(const AVFrame* frame, int width, int height);
// The frame at its size in 32BGRA, rows padded.
coreimage::CVPixelBufferRef toBGRA(const AVFrame* frame);
// The image turned clockwise by a multiple of 90 degrees.
std::shared_ptr<coreimage::CGImage> rotated(const coreimage::CGImage& image, int clockwiseDegrees);

}  // namespace avfoundation::internal
