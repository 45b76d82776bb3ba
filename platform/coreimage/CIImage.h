// Stand-in for CoreImage's image: a recipe over a pixel buffer, rendered by
// a CIContext.
#pragma once

#include <memory>

#include "coreimage/CGGeometry.h"
#include "coreimage/CVPixelBuffer.h"

namespace coreimage {

class CIImage {
 public:
  explicit CIImage(CVPixelBufferRef pixelBuffer) : pixelBuffer_(std::move(pixelBuffer)) {}

  // The buffer's whole picture, in pixels; empty without a buffer.
  CGRect extent() const;
  const CVPixelBufferRef& pixelBuffer() const { return pixelBuffer_; }

 private:
  CVPixelBufferRef pixelBuffer_;
};

}  // namespace coreimage
