// Stand-in for CoreImage's context, which renders images to bitmaps. One
// context may serve several threads at once.
#pragma once

#include "coreimage/CGImage.h"
#include "coreimage/CIImage.h"

namespace coreimage {

class CIContext {
 public:
  // A straight RGBA bitmap of the part of the image inside `rect` (whole
  // pixels, origin at the top left as the buffer's rows run); null when that
  // part is empty or the conversion fails.
  CGImageRef createCGImage(const CIImage& image, CGRect rect) const;
};

}  // namespace coreimage
