// Stand-in for AVFoundation's image generator: one still of an asset's video
// at a time, decoded with libavcodec.
#pragma once

#include <memory>

#include "avfoundation/AVURLAsset.h"
#include "avfoundation/CMTime.h"
#include "coreimage/CGImage.h"
#include "foundation/Result.h"

namespace avfoundation {

struct CGSize {
  double width = 0;
  double height = 0;
};

class AVAssetImageGenerator {
 public:
  explicit AVAssetImageGenerator(std::shared_ptr<AVURLAsset> asset) : asset_(std::move(asset)) {}

  // Turns the image by the track's rotation (multiples of 90 degrees).
  bool appliesPreferredTrackTransform = false;
  // Zero for no limit. The image is fitted inside, keeping its aspect ratio,
  // never enlarged.
  CGSize maximumSize;
  CMTime requestedTimeToleranceBefore = CMTime::positiveInfinity();
  CMTime requestedTimeToleranceAfter = CMTime::positiveInfinity();

  // Blocks. The frame shown at `time` when it lies within the tolerances,
  // else the frame of that window nearest to it, as RGBA. Fails without a
  // video track, without a frame in the window, for a time that is not
  // numeric or past the end, and for frames over coreimage::kMaxDecodedSide
  // on a side.
  foundation::Result<coreimage::CGImageRef> copyCGImage(CMTime time, CMTime* actualTime = nullptr) const;

 private:
  std::shared_ptr<AVURLAsset> asset_;
};

}  // namespace avfoundation
