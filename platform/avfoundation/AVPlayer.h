// Stand-in for AVFoundation's player: it holds the current item.
#pragma once

#include <memory>
#include <mutex>

#include "avfoundation/AVPlayerItem.h"

namespace avfoundation {

class AVPlayer {
 public:
  static std::shared_ptr<AVPlayer> make(std::shared_ptr<AVPlayerItem> item = nullptr);
  explicit AVPlayer(std::shared_ptr<AVPlayerItem> item) : item_(std::move(item)) {}

  std::shared_ptr<AVPlayerItem> currentItem() const;
  void replaceCurrentItem(std::shared_ptr<AVPlayerItem> item);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AVPlayerItem> item_;
};

}  // namespace avfoundation
