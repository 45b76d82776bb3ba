#include "coreimage/ImageCodec.h"

#include <algorithm>
#include <cmath>

#include "coreimage/JpegCodec.h"
#include "coreimage/PngCodec.h"

namespace coreimage {

std::optional<ImageFormat> imageFormat(std::span<const std::uint8_t> data) {
  if (png::matches(data)) return ImageFormat::png;
  if (jpeg::matches(data)) return ImageFormat::jpeg;
  return std::nullopt;
}

std::optional<PixelSize> imagePixelSize(std::span<const std::uint8_t> data) {
  if (png::matches(data)) return png::size(data);
  if (jpeg::matches(data)) return jpeg::size(data);
  return std::nullopt;
}

CGImageRef decodeImage(std::span<const std::uint8_t> data) {
  if (png::matches(data)) return png::decode(data);
  if (jpeg::matches(data)) return jpeg::decode(data);
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> encodePNG(const CGImage& image) { return png::encode(image); }

std::optional<std::vector<std::uint8_t>> encodeJPEG(const CGImage& image, double quality) {
  // TurboJPEG takes 1 to 100; the phone clamps its quality to 0...1.
  double clamped = std::isnan(quality) ? 1.0 : std::clamp(quality, 0.0, 1.0);
  int level = std::max(1, static_cast<int>(std::lround(clamped * 100)));
  return jpeg::encode(image, level);
}

}  // namespace coreimage
