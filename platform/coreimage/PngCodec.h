// PNG through libpng's simplified interface. Private to the image stand-ins.
#pragma once

#include "coreimage/ImageCodec.h"

namespace coreimage::png {

bool matches(std::span<const std::uint8_t> data);
std::optional<PixelSize> size(std::span<const std::uint8_t> data);
CGImageRef decode(std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> encode(const CGImage& image);

}  // namespace coreimage::png
