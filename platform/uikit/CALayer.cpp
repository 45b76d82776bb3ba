#include "uikit/CALayer.h"

#include <algorithm>

namespace uikit {

void CALayer::addSublayer(const std::shared_ptr<CALayer>& layer) {
  if (!layer || layer.get() == this) return;
  auto keep = layer;  // survives leaving its old superlayer
  layer->removeFromSuperlayer();
  sublayers_.push_back(layer);
  layer->superlayer_ = this;
}

void CALayer::removeFromSuperlayer() {
  CALayer* parent = superlayer_;
  if (!parent) return;
  auto keep = shared_from_this();
  auto& siblings = parent->sublayers_;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [this](const std::shared_ptr<CALayer>& l) { return l.get() == this; }),
                 siblings.end());
  superlayer_ = nullptr;
}

}  // namespace uikit
