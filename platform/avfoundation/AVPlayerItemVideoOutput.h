// Stand-in for AVFoundation's video output of a player item: the frame shown
// at an item time, decoded from the item's asset into a 32BGRA buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "avfoundation/AVPlayerItem.h"
#include "coreimage/CVPixelBuffer.h"

namespace avfoundation {

inline constexpr std::uint32_t kCVPixelFormatType_32BGRA = 0x42475241;  // 'BGRA'

class AVPlayerItemVideoOutput : public AVPlayerItemOutput {
 public:
  // Only 32BGRA is produced.
  static std::shared_ptr<AVPlayerItemVideoOutput> make(std::uint32_t pixelFormat = kCVPixelFormatType_32BGRA);
  explicit AVPlayerItemVideoOutput(std::uint32_t pixelFormat) : pixelFormat_(pixelFormat) {}

  std::uint32_t pixelFormat() const { return pixelFormat_; }
  // The item time shown at a host time (CACurrentMediaTime's clock). Nothing
  // plays in the stand-in, so it is the item's current time; invalid without
  // an item that is ready.
  CMTime itemTime(double hostTime) const;
  // Blocks while it decodes. None while the item is not ready, for a time
  // that is not numeric, past the end, and on the first copies after being
  // attached, as a fresh output gives nothing yet (one unless a control says).
  // The frame is as stored: the track's rotation is not applied.
  coreimage::CVPixelBufferRef copyPixelBuffer(CMTime itemTime, CMTime* displayTime = nullptr);

 protected:
  void attach(const std::shared_ptr<AVPlayerItem>& item) override;
  void detach() override;

 private:
  std::uint32_t pixelFormat_;
  mutable std::mutex mutex_;
  std::weak_ptr<AVPlayerItem> item_;
  int emptyCopiesLeft_ = 0;
};

}  // namespace avfoundation
