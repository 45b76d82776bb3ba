#include "coreimage/JpegCodec.h"

#include <turbojpeg.h>

#include <memory>

namespace coreimage::jpeg {
namespace {

struct HandleFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleFree>;

struct BufferFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

std::optional<PixelSize> readHeader(tjhandle handle, std::span<const std::uint8_t> data) {
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, data.data(), static_cast<unsigned long>(data.size()), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return std::nullopt;
  }
  return PixelSize{width, height};
}

}  // namespace

bool matches(std::span<const std::uint8_t> data) {
  return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

std::optional<PixelSize> size(std::span<const std::uint8_t> data) {
  Handle handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  return readHeader(handle.get(), data);
}

CGImageRef decode(std::span<const std::uint8_t> data) {
  Handle handle(tjInitDecompress());
  if (!handle) return nullptr;
  auto header = readHeader(handle.get(), data);
  if (!header || header->width <= 0 || header->height <= 0 || header->width > kMaxDecodedSide ||
      header->height > kMaxDecodedSide) {
    return nullptr;
  }
  auto result = CGImage::make(header->width, header->height);
  // A warning (a truncated scan, say) still leaves a picture, as on the phone.
  if (tjDecompress2(handle.get(), data.data(), static_cast<unsigned long>(data.size()), result->rgba.data(),
                    header->width, 0, header->height, TJPF_RGBA, 0) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING) {
    return nullptr;
  }
  return result;
}

std::optional<std::vector<std::uint8_t>> encode(const CGImage& image, int quality) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4)
    return std::nullopt;
  Handle handle(tjInitCompress());
  if (!handle) return std::nullopt;
  unsigned char* output = nullptr;
  unsigned long size = 0;
  int failed = tjCompress2(handle.get(), image.rgba.data(), image.width, 0, image.height, TJPF_RGBA, &output, &size,
                           TJSAMP_420, quality, 0);
  std::unique_ptr<unsigned char, BufferFree> owned(output);
  if (failed) return std::nullopt;
  return std::vector<std::uint8_t>(output, output + size);
}

}  // namespace coreimage::jpeg
