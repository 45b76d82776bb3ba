/*
 * Keeps the two directions of the layer tree in step and paints the tree depth first. A parent
 * owns its children through shared pointers while the link back is a raw pointer, so adding and
 * removing change both. Drawing hands the accumulated opacity down the recursion.
 */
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
  // The parent's vector may hold the last reference, so this keeps the layer alive until its own
  // link is cleared.
  auto keep = shared_from_this();
  auto& siblings = parent->sublayers_;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [this](const std::shared_ptr<CALayer>& l) { return l.get() == this; }),
                 siblings.end());
  superlayer_ = nullptr;
}

void CALayer::render(coreimage::CGContext& context) const {
  context.saveGState();
  renderTree(context, 1);
  context.restoreGState();
}

// The caller has moved the origin to this layer's top left.
void CALayer::renderTree(coreimage::CGContext& context, double inheritedOpacity) const {
  // Opacity 0.5 under an inherited 0.5 gives 0.25; a stored 2 counts as 1.
  double opacity = std::clamp(opacity_, 0.0, 1.0) * inheritedOpacity;
  if (hidden_ || opacity <= 0) return;
  context.setAlpha(opacity);
  context.setFillColor(backgroundColor_.cgColor());
  context.fill(bounds());
  if (masksToBounds_) context.clip(bounds());
  for (const auto& sublayer : sublayers_) {
    // Undoes the child's shift and clip before the next sibling is drawn.
    context.saveGState();
    context.translateBy(sublayer->frame_.x, sublayer->frame_.y);
    sublayer->renderTree(context, opacity);
    context.restoreGState();
  }
}

}  // namespace uikit
