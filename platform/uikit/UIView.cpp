/*
 * Keeps two trees in step: each change of a view's superview also moves its layer, so rendering
 * the top layer draws the whole view tree. Window membership is not stored but found by walking up
 * the superviews, which is why the callbacks run only after the links have changed.
 */
#include "UIView.h"

#include <algorithm>

#include "uikit/UIGraphicsImageRenderer.h"
#include "uikit/UIKitStandIn.h"

namespace uikit {
namespace {
bool gRefuseDrawHierarchy = false;
}

UIView::UIView(CGRect frame) : layer_(std::make_shared<CALayer>()) { layer_->setFrame(frame); }

void UIView::addSubview(const std::shared_ptr<UIView>& child) {
  if (!child || child.get() == this) return;
  auto keep = child;  // survives leaving its old superview
  child->removeFromSuperview();
  subviews_.push_back(child);
  child->superview_ = this;
  layer_->addSublayer(child->layer_);
  // Asked once the link is made, so that didMoveToWindow already sees the new window. A view moved
  // within one window is told twice: it left, then it joined.
  if (window()) child->notifyWindowChange();
}

void UIView::removeFromSuperview() {
  UIView* parent = superview_;
  if (!parent) return;
  // Read before the link is cut, since window() goes through superview_.
  bool wasInWindow = window() != nullptr;
  // The parent's list may hold the last reference; without this one the erase could destroy the
  // view in the middle of the call.
  auto keep = shared_from_this();
  auto& siblings = parent->subviews_;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [this](const std::shared_ptr<UIView>& v) { return v.get() == this; }),
                 siblings.end());
  superview_ = nullptr;
  layer_->removeFromSuperlayer();
  if (wasInWindow) notifyWindowChange();
}

void UIView::setFrame(CGRect frame) {
  const CGRect& old = layer_->frame();
  if (old.width != frame.width || old.height != frame.height) setNeedsLayout();
  layer_->setFrame(frame);
}

void UIView::layoutIfNeeded() {
  auto keep = weak_from_this().lock();  // layoutSubviews may take it out of the tree
  if (needsLayout_) {
    // Cleared first, so that a setNeedsLayout made inside layoutSubviews stays for the next pass.
    needsLayout_ = false;
    layoutSubviews();
  }
  // Copied after layoutSubviews, so views added there are laid out in this pass, and a child that
  // changes the list cannot upset the loop.
  auto children = subviews_;
  for (const auto& child : children) child->layoutIfNeeded();
}

UIWindow* UIView::window() const { return superview_ ? superview_->window() : nullptr; }

UIView* UIView::viewWithTag(std::int64_t tag) {
  if (tag_ == tag) return this;
  for (const auto& child : subviews_) {
    if (UIView* found = child->viewWithTag(tag)) return found;
  }
  return nullptr;
}

bool UIView::drawHierarchy(CGRect rect, bool afterScreenUpdates) const {
  (void)afterScreenUpdates;  // nothing is pending on screen here
  coreimage::CGContext* context = UIGraphicsGetCurrentContext();
  if (!context || !window() || gRefuseDrawHierarchy) return false;
  CGRect own = bounds();
  context->saveGState();
  context->translateBy(rect.x, rect.y);
  // A 100 by 50 view drawn into a 200 by 200 rect at (10, 20) is scaled by 2 and 4, so its centre
  // (50, 25) lands on (110, 120). An empty view skips this, as it would divide by zero.
  if (own.width > 0 && own.height > 0) context->scaleBy(rect.width / own.width, rect.height / own.height);
  layer_->render(*context);
  context->restoreGState();
  return true;
}

void standin::refuseDrawHierarchy(bool refuse) { gRefuseDrawHierarchy = refuse; }

void UIView::notifyWindowChange() {
  didMoveToWindow();
  auto children = subviews_;  // a callback may change the tree
  for (const auto& child : children) child->notifyWindowChange();
}

}  // namespace uikit
