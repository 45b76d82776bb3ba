// Stand-in for CoreAnimation's layer: a node of the layer tree with a frame.
// Views own one each; players and effects add layers of their own.
#pragma once

#include <memory>
#include <vector>

#include "uikit/UIView.h"

namespace uikit {

// Main-thread only, like CoreAnimation's implicit transactions.
class CALayer : public std::enable_shared_from_this<CALayer> {
 public:
  CALayer() = default;
  virtual ~CALayer() = default;
  CALayer(const CALayer&) = delete;
  CALayer& operator=(const CALayer&) = delete;

  const CGRect& frame() const { return frame_; }
  void setFrame(CGRect frame) { frame_ = frame; }

  void addSublayer(const std::shared_ptr<CALayer>& layer);
  void removeFromSuperlayer();
  CALayer* superlayer() const { return superlayer_; }
  const std::vector<std::shared_ptr<CALayer>>& sublayers() const { return sublayers_; }

 private:
  CGRect frame_;
  CALayer* superlayer_ = nullptr;
  std::vector<std::shared_ptr<CALayer>> sublayers_;
};

}  // namespace uikit
