/*
 * Reads and writes PNG pictures held in memory, using libpng's png_image. Reading has two stages:
 * beginRead parses the header, which is enough for size, and decode then fills a CGImage's rgba
 * buffer. encode goes the other way, from the rgba buffer to a byte vector. Failures come back as
 * null or an empty optional.
 */
#include "coreimage/PngCodec.h"

#include <png.h>

namespace coreimage::png {
namespace {

// Reads the header into `image`; the caller frees it.
bool beginRead(png_image& image, std::span<const std::uint8_t> data) {
  image = {};
  image.version = PNG_IMAGE_VERSION;
  return png_image_begin_read_from_memory(&image, data.data(), data.size()) != 0;
}

}  // namespace

// The length test comes first because png_sig_cmp reads eight bytes.
bool matches(std::span<const std::uint8_t> data) { return data.size() >= 8 && png_sig_cmp(data.data(), 0, 8) == 0; }

std::optional<PixelSize> size(std::span<const std::uint8_t> data) {
  png_image image;
  bool read = beginRead(image, data);
  PixelSize result{static_cast<int>(image.width), static_cast<int>(image.height)};
  png_image_free(&image);
  if (!read) return std::nullopt;
  return result;
}

CGImageRef decode(std::span<const std::uint8_t> data) {
  png_image image;
  if (!beginRead(image, data)) {
    png_image_free(&image);
    return nullptr;
  }
  // Checked before the pixel buffer is made, since a few header bytes can claim an enormous
  // picture.
  if (image.width == 0 || image.height == 0 || image.width > kMaxDecodedSide || image.height > kMaxDecodedSide) {
    png_image_free(&image);
    return nullptr;
  }
  image.format = PNG_FORMAT_RGBA;  // 8-bit sRGB, not premultiplied
  auto result = CGImage::make(static_cast<int>(image.width), static_cast<int>(image.height));
  // A row stride of 0 means tightly packed rows, width * 4 bytes each.
  if (!png_image_finish_read(&image, nullptr, result->rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return nullptr;
  }
  return result;
}

std::optional<std::vector<std::uint8_t>> encode(const CGImage& image) {
  // A 2 x 3 picture needs 24 bytes; the cast makes the product size_t arithmetic instead of int.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4)
    return std::nullopt;
  png_image header{};
  header.version = PNG_IMAGE_VERSION;
  header.width = static_cast<png_uint_32>(image.width);
  header.height = static_cast<png_uint_32>(image.height);
  header.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out the size; the second call writes the bytes.
  if (!png_image_write_to_memory(&header, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&header, bytes.data(), &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

}  // namespace coreimage::png
