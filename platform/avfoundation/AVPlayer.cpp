/*
 * Guards the current item with a mutex, so one thread can replace it while another takes its own
 * shared reference to it.
 */
#include "avfoundation/AVPlayer.h"

namespace avfoundation {

std::shared_ptr<AVPlayer> AVPlayer::make(std::shared_ptr<AVPlayerItem> item) {
  return std::make_shared<AVPlayer>(std::move(item));
}

std::shared_ptr<AVPlayerItem> AVPlayer::currentItem() const {
  std::lock_guard lock(mutex_);
  return item_;
}

void AVPlayer::replaceCurrentItem(std::shared_ptr<AVPlayerItem> item) {
  std::lock_guard lock(mutex_);
  item_ = std::move(item);
}

}  // namespace avfoundation
