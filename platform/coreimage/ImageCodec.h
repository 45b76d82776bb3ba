// PNG and JPEG, the only image formats of the stand-ins: the size in a
// file's header, decoding to straight RGBA and encoding. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "coreimage/CGImage.h"

namespace coreimage {

// Larger pictures are refused by decoding, as a phone would run out of memory.
inline constexpr int kMaxDecodedSide = 8192;

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

enum class ImageFormat { png, jpeg };

// From the first bytes; none for data that is neither PNG nor JPEG.
std::optional<ImageFormat> imageFormat(std::span<const std::uint8_t> data);
// From the header alone; none for data that is neither PNG nor JPEG.
std::optional<PixelSize> imagePixelSize(std::span<const std::uint8_t> data);
// None for other formats, broken data, and pictures over kMaxDecodedSide on a side.
CGImageRef decodeImage(std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> encodePNG(const CGImage& image);
// `quality` from 0 to 1, as round(quality * 100) with 4:2:0 chroma; alpha is dropped.
std::optional<std::vector<std::uint8_t>> encodeJPEG(const CGImage& image, double quality);

}  // namespace coreimage
