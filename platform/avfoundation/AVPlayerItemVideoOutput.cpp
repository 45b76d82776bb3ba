/*
 * Serves video frames by decoding them from the attached item's asset on request, with no playback
 * behind them. Attaching stores a weak reference to the item and starts a countdown of empty
 * copies; copyPixelBuffer() uses up that countdown before it grabs frames. The output's mutex
 * covers only this state, not the decoding.
 */
#include "avfoundation/AVPlayerItemVideoOutput.h"

#include <atomic>

#include "avfoundation/AVFoundationStandIn.h"
#include "avfoundation/internal/FrameGrabber.h"
#include "avfoundation/internal/MediaCounts.h"
#include "avfoundation/internal/PixelConversion.h"

namespace avfoundation {
namespace {

std::atomic<int>& emptyFirstCopies() {
  static std::atomic<int> count{1};
  return count;
}

}  // namespace

std::shared_ptr<AVPlayerItemVideoOutput> AVPlayerItemVideoOutput::make(std::uint32_t pixelFormat) {
  return std::make_shared<AVPlayerItemVideoOutput>(pixelFormat);
}

void AVPlayerItemVideoOutput::attach(const std::shared_ptr<AVPlayerItem>& item) {
  std::lock_guard lock(mutex_);
  // The item holds its outputs strongly, so the weak reference back avoids a cycle that would keep
  // both alive.
  item_ = item;
  emptyCopiesLeft_ = emptyFirstCopies().load();
}

void AVPlayerItemVideoOutput::detach() {
  std::lock_guard lock(mutex_);
  item_.reset();
}

CMTime AVPlayerItemVideoOutput::itemTime(double) const {
  std::shared_ptr<AVPlayerItem> item;
  {
    std::lock_guard lock(mutex_);
    item = item_.lock();
  }
  if (!item || item->status() != AVPlayerItemStatus::readyToPlay) return CMTime::invalid();
  return item->currentTime();
}

coreimage::CVPixelBufferRef AVPlayerItemVideoOutput::copyPixelBuffer(CMTime itemTime, CMTime* displayTime) {
  // Counted before any check, so copies that answer none are included.
  internal::countVideoOutputCopy();
  std::shared_ptr<AVPlayerItem> item;
  {
    std::lock_guard lock(mutex_);
    item = item_.lock();
    if (!item || item->status() != AVPlayerItemStatus::readyToPlay || !itemTime.isNumeric()) return nullptr;
    // Reached only with a ready item and a numeric time, so calls refused above do not use up the
    // empty copies.
    if (emptyCopiesLeft_ > 0) {
      --emptyCopiesLeft_;
      return nullptr;
    }
  }
  const auto& asset = item->asset();
  auto grabbed = internal::grabFrame(asset->url().absoluteString(), asset->httpHeaders(), itemTime.seconds(), 0, 0);
  if (!grabbed) return nullptr;
  // The time of the frame found, which may differ from the one asked for, in 600ths: 0.04 s
  // becomes 24/600. It is left untouched when no frame is grabbed.
  if (displayTime) *displayTime = CMTime::makeWithSeconds(grabbed.value().seconds, 600);
  return internal::toBGRA(grabbed.value().frame.get());
}

namespace standin {

// Negative counts become zero. An output reads the value when it is attached, so those already
// attached keep their countdown.
void setVideoOutputEmptyFirstCopies(int count) { emptyFirstCopies() = std::max(count, 0); }

}  // namespace standin
}  // namespace avfoundation
