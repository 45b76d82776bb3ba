// Stand-in for CoreVideo's pixel buffer in the 32BGRA format. Rows may be
// padded: bytesPerRow can exceed width * 4, as decoders hand them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace coreimage {

struct CVPixelBuffer {
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  std::vector<std::uint8_t> bgra;  // bytesPerRow * height bytes

  // A zeroed buffer whose rows are padded to a multiple of `rowAlignment` bytes.
  static std::shared_ptr<CVPixelBuffer> make(int width, int height, std::size_t rowAlignment = 64);
  std::uint8_t* row(int y) { return bgra.data() + static_cast<std::size_t>(y) * bytesPerRow; }
  const std::uint8_t* row(int y) const { return bgra.data() + static_cast<std::size_t>(y) * bytesPerRow; }
};

using CVPixelBufferRef = std::shared_ptr<CVPixelBuffer>;

}  // namespace coreimage
