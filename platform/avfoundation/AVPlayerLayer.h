// Stand-in for AVFoundation's player layer: a layer that shows a player.
// Main-thread only, like every layer.
#pragma once

#include <memory>

#include "avfoundation/AVPlayer.h"
#include "uikit/CALayer.h"

namespace avfoundation {

class AVPlayerLayer : public uikit::CALayer {
 public:
  static std::shared_ptr<AVPlayerLayer> make(std::shared_ptr<AVPlayer> player = nullptr) {
    auto layer = std::make_shared<AVPlayerLayer>();
    layer->player_ = std::move(player);
    return layer;
  }
  const std::shared_ptr<AVPlayer>& player() const { return player_; }
  void setPlayer(std::shared_ptr<AVPlayer> player) { player_ = std::move(player); }

 private:
  std::shared_ptr<AVPlayer> player_;
};

}  // namespace avfoundation
