// Stand-in for CoreGraphics' bitmap image: straight (not premultiplied)
// RGBA, 8 bits a channel, rows packed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace coreimage {

struct CGImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

  static std::shared_ptr<CGImage> make(int width, int height);
  std::uint8_t* pixel(int x, int y) { return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
  const std::uint8_t* pixel(int x, int y) const { return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
};

using CGImageRef = std::shared_ptr<const CGImage>;

}  // namespace coreimage
