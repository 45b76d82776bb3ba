#include "coreimage/CIContext.h"

#include <algorithm>
#include <cmath>

#include "coreimage/CoreImageStandIn.h"
#include "coreimage/PixelScaler.h"

namespace coreimage {
namespace {

struct PixelRect {
  int x0, y0, x1, y1;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

PixelRect clampToBuffer(CGRect rect, const CVPixelBuffer& buffer) {
  auto clamp = [](double v, int limit) { return static_cast<int>(std::clamp(std::round(v), 0.0, double(limit))); };
  return {clamp(rect.x, buffer.width), clamp(rect.y, buffer.height), clamp(rect.x + rect.width, buffer.width),
          clamp(rect.y + rect.height, buffer.height)};
}

}  // namespace

CGImageRef CIContext::createCGImage(const CIImage& image, CGRect rect) const {
  const CVPixelBufferRef& buffer = image.pixelBuffer();
  if (!buffer || standin::takeImageCreationFailure()) return nullptr;
  if (buffer->bytesPerRow < static_cast<std::size_t>(buffer->width) * 4 ||
      buffer->bgra.size() < buffer->bytesPerRow * static_cast<std::size_t>(buffer->height)) {
    return nullptr;
  }
  PixelRect part = clampToBuffer(rect, *buffer);
  if (part.empty()) return nullptr;
  auto result = CGImage::make(part.x1 - part.x0, part.y1 - part.y0);
  PackedPicture from{const_cast<std::uint8_t*>(buffer->row(part.y0)) + static_cast<std::size_t>(part.x0) * 4,
                     buffer->bytesPerRow, result->width, result->height, PackedFormat::bgra};
  PackedPicture to{result->rgba.data(), static_cast<std::size_t>(result->width) * 4, result->width, result->height,
                   PackedFormat::rgba};
  if (!convertPicture(from, to)) return nullptr;
  return result;
}

}  // namespace coreimage
