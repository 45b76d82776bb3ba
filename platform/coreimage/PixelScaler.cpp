#include "coreimage/PixelScaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <memory>

namespace coreimage {
namespace {

AVPixelFormat pixelFormat(PackedFormat format) {
  return format == PackedFormat::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA;
}

struct ContextFree {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};

}  // namespace

bool convertPicture(const PackedPicture& from, const PackedPicture& to) {
  if (from.width <= 0 || from.height <= 0 || to.width <= 0 || to.height <= 0) return false;
  bool sameSize = from.width == to.width && from.height == to.height;
  // Same size: a plain channel shuffle, exact. Scaling: area averaging when
  // shrinking keeps covers free of aliasing.
  int flags = sameSize ? SWS_POINT : SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
  std::unique_ptr<SwsContext, ContextFree> context(sws_getContext(from.width, from.height, pixelFormat(from.format),
                                                                  to.width, to.height, pixelFormat(to.format), flags,
                                                                  nullptr, nullptr, nullptr));
  if (!context) return false;
  const std::uint8_t* sourcePlanes[4] = {from.data, nullptr, nullptr, nullptr};
  const int sourceStrides[4] = {static_cast<int>(from.bytesPerRow), 0, 0, 0};
  std::uint8_t* targetPlanes[4] = {to.data, nullptr, nullptr, nullptr};
  const int targetStrides[4] = {static_cast<int>(to.bytesPerRow), 0, 0, 0};
  int rows = sws_scale(context.get(), sourcePlanes, sourceStrides, 0, from.height, targetPlanes, targetStrides);
  return rows == to.height;
}

}  // namespace coreimage
