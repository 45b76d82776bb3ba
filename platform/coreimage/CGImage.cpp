#include "coreimage/CGImage.h"

#include "coreimage/CVPixelBuffer.h"

namespace coreimage {

std::shared_ptr<CGImage> CGImage::make(int width, int height) {
  auto image = std::make_shared<CGImage>();
  image->width = width;
  image->height = height;
  image->rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
  return image;
}

std::shared_ptr<CVPixelBuffer> CVPixelBuffer::make(int width, int height, std::size_t rowAlignment) {
  auto buffer = std::make_shared<CVPixelBuffer>();
  buffer->width = width;
  buffer->height = height;
  std::size_t packed = static_cast<std::size_t>(width) * 4;
  buffer->bytesPerRow = rowAlignment ? (packed + rowAlignment - 1) / rowAlignment * rowAlignment : packed;
  buffer->bgra.assign(buffer->bytesPerRow * height, 0);
  return buffer;
}

}  // namespace coreimage
