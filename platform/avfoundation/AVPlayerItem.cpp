/*
 * Holds what a test says about an item (status, current time, duration) and the outputs attached
 * to it, all under the item's mutex. The setters in standin write the fields as friends, and the
 * getters return copies. Calls that may block or take another object's lock, such as loading the
 * asset or attaching an output, are made outside that mutex.
 */
#include "avfoundation/AVPlayerItem.h"

#include <algorithm>

#include "avfoundation/AVFoundationStandIn.h"

namespace avfoundation {

std::shared_ptr<AVPlayerItem> AVPlayerItem::make(std::shared_ptr<AVURLAsset> asset) {
  return std::make_shared<AVPlayerItem>(std::move(asset));
}

AVPlayerItemStatus AVPlayerItem::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

CMTime AVPlayerItem::currentTime() const {
  std::lock_guard lock(mutex_);
  return currentTime_;
}

CMTime AVPlayerItem::duration() const {
  std::lock_guard lock(mutex_);
  // The override wins in any status. Without one, an item that leaves readyToPlay reports
  // indefinite again, although the loaded asset duration is kept.
  if (durationOverride_) return *durationOverride_;
  if (status_ == AVPlayerItemStatus::readyToPlay && assetDuration_) return *assetDuration_;
  return CMTime::indefinite();
}

std::vector<std::shared_ptr<AVPlayerItemOutput>> AVPlayerItem::outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

void AVPlayerItem::addOutput(const std::shared_ptr<AVPlayerItemOutput>& output) {
  if (!output) return;
  {
    std::lock_guard lock(mutex_);
    if (std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end()) return;
    outputs_.push_back(output);
  }
  // Called after the lock is released because an output takes its own mutex here, and a video
  // output asks for the item's status while holding that mutex; nesting them the other way round
  // could deadlock. shared_from_this() needs the item to be owned by a shared_ptr, as make()
  // arranges.
  output->attach(shared_from_this());
}

void AVPlayerItem::removeOutput(const std::shared_ptr<AVPlayerItemOutput>& output) {
  {
    std::lock_guard lock(mutex_);
    auto found = std::find(outputs_.begin(), outputs_.end(), output);
    if (found == outputs_.end()) return;
    outputs_.erase(found);
  }
  output->detach();
}

namespace standin {

void setItemStatus(const std::shared_ptr<AVPlayerItem>& item, AVPlayerItemStatus status) {
  // A ready item knows its duration; load it here rather than in a reader.
  std::optional<CMTime> duration;
  // This may block while the asset opens, so it comes before the lock.
  if (status == AVPlayerItemStatus::readyToPlay) duration = item->asset()->duration();
  std::lock_guard lock(item->mutex_);
  item->status_ = status;
  if (duration) item->assetDuration_ = duration;
}

void setItemCurrentTime(const std::shared_ptr<AVPlayerItem>& item, CMTime time) {
  std::lock_guard lock(item->mutex_);
  item->currentTime_ = time;
}

void overrideItemDuration(const std::shared_ptr<AVPlayerItem>& item, std::optional<CMTime> duration) {
  std::lock_guard lock(item->mutex_);
  item->durationOverride_ = duration;
}

}  // namespace standin
}  // namespace avfoundation
