#include "UIView.h"

#include <algorithm>

namespace uikit {

void UIView::addSubview(const std::shared_ptr<UIView>& child) {
  if (!child || child.get() == this) return;
  auto keep = child;  // survives leaving its old superview
  child->removeFromSuperview();
  subviews_.push_back(child);
  child->superview_ = this;
  if (window()) child->notifyWindowChange();
}

void UIView::removeFromSuperview() {
  UIView* parent = superview_;
  if (!parent) return;
  bool wasInWindow = window() != nullptr;
  auto keep = shared_from_this();
  auto& siblings = parent->subviews_;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [this](const std::shared_ptr<UIView>& v) { return v.get() == this; }),
                 siblings.end());
  superview_ = nullptr;
  if (wasInWindow) notifyWindowChange();
}

UIWindow* UIView::window() const { return superview_ ? superview_->window() : nullptr; }

UIView* UIView::viewWithTag(std::int64_t tag) {
  if (tag_ == tag) return this;
  for (const auto& child : subviews_) {
    if (UIView* found = child->viewWithTag(tag)) return found;
  }
  return nullptr;
}

void UIView::notifyWindowChange() {
  didMoveToWindow();
  auto children = subviews_;  // a callback may change the tree
  for (const auto& child : children) child->notifyWindowChange();
}

}  // namespace uikit
