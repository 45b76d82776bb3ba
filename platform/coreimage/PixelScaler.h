// libswscale behind a plain interface: converts and scales packed 8-bit
// four-channel pictures. Private to the image stand-ins.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coreimage {

enum class PackedFormat { bgra, rgba };

struct PackedPicture {
  std::uint8_t* data = nullptr;
  std::size_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
  PackedFormat format = PackedFormat::rgba;
};

// Fills `to` from `from`, scaled when the sizes differ; false when
// libswscale refuses the pair.
bool convertPicture(const PackedPicture& from, const PackedPicture& to);

}  // namespace coreimage
