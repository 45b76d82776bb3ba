// Stand-in for AVFoundation's player item and its outputs. Nothing plays:
// a test sets the status and the current time (see AVFoundationStandIn.h).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "avfoundation/AVURLAsset.h"
#include "avfoundation/CMTime.h"

namespace avfoundation {

enum class AVPlayerItemStatus { unknown, readyToPlay, failed };

class AVPlayerItem;

class AVPlayerItemOutput {
 public:
  virtual ~AVPlayerItemOutput() = default;

 protected:
  friend class AVPlayerItem;
  virtual void attach(const std::shared_ptr<AVPlayerItem>& item) = 0;
  virtual void detach() = 0;
};

class AVPlayerItem;
namespace standin {
void setItemStatus(const std::shared_ptr<AVPlayerItem>& item, AVPlayerItemStatus status);
void setItemCurrentTime(const std::shared_ptr<AVPlayerItem>& item, CMTime time);
void overrideItemDuration(const std::shared_ptr<AVPlayerItem>& item, std::optional<CMTime> duration);
}  // namespace standin

class AVPlayerItem : public std::enable_shared_from_this<AVPlayerItem> {
 public:
  static std::shared_ptr<AVPlayerItem> make(std::shared_ptr<AVURLAsset> asset);
  explicit AVPlayerItem(std::shared_ptr<AVURLAsset> asset) : asset_(std::move(asset)) {}

  const std::shared_ptr<AVURLAsset>& asset() const { return asset_; }
  AVPlayerItemStatus status() const;
  // Zero at first; may be invalid or indefinite when a test says so.
  CMTime currentTime() const;
  // The asset's once ready, indefinite before; a test may override it.
  CMTime duration() const;

  std::vector<std::shared_ptr<AVPlayerItemOutput>> outputs() const;
  void addOutput(const std::shared_ptr<AVPlayerItemOutput>& output);
  void removeOutput(const std::shared_ptr<AVPlayerItemOutput>& output);

 private:
  friend void standin::setItemStatus(const std::shared_ptr<AVPlayerItem>&, AVPlayerItemStatus);
  friend void standin::setItemCurrentTime(const std::shared_ptr<AVPlayerItem>&, CMTime);
  friend void standin::overrideItemDuration(const std::shared_ptr<AVPlayerItem>&, std::optional<CMTime>);

  std::shared_ptr<AVURLAsset> asset_;
  mutable std::mutex mutex_;
  AVPlayerItemStatus status_ = AVPlayerItemStatus::unknown;
  CMTime currentTime_ = CMTime::zero();
  std::optional<CMTime> assetDuration_;
  std::optional<CMTime> durationOverride_;
  std::vector<std::shared_ptr<AVPlayerItemOutput>> outputs_;
};

}  // namespace avfoundation
