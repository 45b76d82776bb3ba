#include "coreimage/CIImage.h"

namespace coreimage {

CGRect CIImage::extent() const {
  if (!pixelBuffer_) return {};
  return {0, 0, static_cast<double>(pixelBuffer_->width), static_cast<double>(pixelBuffer_->height)};
}

}  // namespace coreimage
