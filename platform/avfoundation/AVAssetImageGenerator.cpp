/*
 * Makes one still: grabs a decoded frame near the requested time, converts it to RGBA at its final
 * size, then turns it if asked. Scaling comes before turning, so width and height swap roles on
 * the way.
 */
#include "avfoundation/AVAssetImageGenerator.h"

#include <algorithm>
#include <cmath>

#include "avfoundation/internal/FrameGrabber.h"
#include "avfoundation/internal/MediaCounts.h"
#include "avfoundation/internal/PixelConversion.h"

namespace avfoundation {
namespace {

double toleranceSeconds(const CMTime& tolerance) {
  // An invalid or indefinite tolerance counts as unlimited, and a negative one as zero.
  if (tolerance.isPositiveInfinity || !tolerance.isValid || tolerance.isIndefinite) return INFINITY;
  return std::max(0.0, tolerance.seconds());
}

// The size inside the limit, aspect kept, never enlarged.
std::pair<int, int> fitted(int width, int height, CGSize limit) {
  // The tighter side decides: 1920x1080 in a 640x640 limit has factors 0.33 and 0.59, so it
  // becomes 640x360.
  double factor = 1.0;
  if (limit.width > 0) factor = std::min(factor, limit.width / width);
  if (limit.height > 0) factor = std::min(factor, limit.height / height);
  return {std::max(1, static_cast<int>(std::lround(width * factor))),
          std::max(1, static_cast<int>(std::lround(height * factor)))};
}

}  // namespace

foundation::Result<coreimage::CGImageRef> AVAssetImageGenerator::copyCGImage(CMTime time, CMTime* actualTime) const {
  // Asked before the time is checked, so requests with a non-numeric time are counted too.
  if (internal::countImageRequestAndTakeFailure(time))
    return internal::avFoundationError(-11832, "the frame cannot be decoded");
  if (!time.isNumeric()) return internal::avFoundationError(-11800, "the requested time is not a number");
  auto grabbed = internal::grabFrame(asset_->url().absoluteString(), asset_->httpHeaders(), time.seconds(),
                                     toleranceSeconds(requestedTimeToleranceBefore),
                                     toleranceSeconds(requestedTimeToleranceAfter));
  if (!grabbed) return grabbed.error();
  const AVFrame* frame = grabbed.value().frame.get();
  int rotation = appliesPreferredTrackTransform ? grabbed.value().rotationDegrees : 0;
  bool sideways = rotation % 180 != 0;
  auto [shownWidth, shownHeight] =
      fitted(sideways ? frame->height : frame->width, sideways ? frame->width : frame->height, maximumSize);
  // The conversion works on the unturned frame. A 1920x1080 frame turned by 90 degrees under a
  // width limit of 540 is shown at 540x960, so it is converted to 960x540 here and turned
  // afterwards.
  auto image = internal::toRGBA(frame, sideways ? shownHeight : shownWidth, sideways ? shownWidth : shownHeight);
  if (!image) return internal::avFoundationError(-11800, "the frame cannot be converted");
  if (rotation) image = internal::rotated(*image, rotation);
  if (actualTime) *actualTime = CMTime::makeWithSeconds(grabbed.value().seconds, 600);
  return coreimage::CGImageRef(std::move(image));
}

}  // namespace avfoundation
