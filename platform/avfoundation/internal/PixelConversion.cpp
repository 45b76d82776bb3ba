/*
 * Converts decoded frames into packed four-byte pixel images and turns such images by quarter
 * turns. toRGBA() and toBGRA() share scale(), which writes through libswscale straight into the
 * destination's memory, and both return null when it fails. rotated() copies whole pixels into a
 * new image.
 */
#include "avfoundation/internal/PixelConversion.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>

namespace avfoundation::internal {
namespace {

bool scale(const AVFrame* frame, int width, int height, AVPixelFormat format, std::uint8_t* data, int stride) {
  SwsContext* scaler =
      sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width, height, format,
                     SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  if (!scaler) return false;
  std::uint8_t* planes[4] = {data, nullptr, nullptr, nullptr};
  int strides[4] = {stride, 0, 0, 0};
  int rows = sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
  sws_freeContext(scaler);
  return rows == height;
}

}  // namespace

std::shared_ptr<coreimage::CGImage> toRGBA(const AVFrame* frame, int width, int height) {
  auto image = coreimage::CGImage::make(width, height);
  if (!scale(frame, width, height, AV_PIX_FMT_RGBA, image->rgba.data(), width * 4)) return nullptr;
  return image;
}

coreimage::CVPixelBufferRef toBGRA(const AVFrame* frame) {
  auto buffer = coreimage::CVPixelBuffer::make(frame->width, frame->height);
  // Always padded, as decoders hand them out, so readers must honour the stride.
  if (buffer->bytesPerRow == static_cast<std::size_t>(frame->width) * 4) {
    // For a width of 100, a row of 400 bytes grows to 464, and the storage is resized to match
    // before scale() writes with that stride.
    buffer->bytesPerRow += 64;
    buffer->bgra.assign(buffer->bytesPerRow * frame->height, 0);
  }
  if (!scale(frame, frame->width, frame->height, AV_PIX_FMT_BGRA, buffer->bgra.data(),
             static_cast<int>(buffer->bytesPerRow)))
    return nullptr;
  return buffer;
}

std::shared_ptr<coreimage::CGImage> rotated(const coreimage::CGImage& image, int clockwiseDegrees) {
  // Brings the angle to 0 to 3 quarter turns: -90 gives -1, then 3, and 450 gives 5, then 1. Other
  // angles are first cut towards zero to a multiple of 90.
  int turns = ((clockwiseDegrees / 90) % 4 + 4) % 4;
  bool sideways = turns % 2 == 1;
  auto out = coreimage::CGImage::make(sideways ? image.height : image.width, sideways ? image.width : image.height);
  for (int y = 0; y < out->height; ++y) {
    for (int x = 0; x < out->width; ++x) {
      // Each output pixel looks up its source. For one turn of a 3 by 2 image, output (0, 0) comes
      // from (0, 1), so the bottom left corner moves to the top left.
      int sx = x, sy = y;
      switch (turns) {
        case 1:
          sx = y;
          sy = image.height - 1 - x;
          break;
        case 2:
          sx = image.width - 1 - x;
          sy = image.height - 1 - y;
          break;
        case 3:
          sx = image.width - 1 - y;
          sy = x;
          break;
        default:
          break;
      }
      std::memcpy(out->pixel(x, y), image.pixel(sx, sy), 4);
    }
  }
  return out;
}

}  // namespace avfoundation::internal
