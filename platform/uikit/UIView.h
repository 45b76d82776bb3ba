// Stand-in for UIKit's view: a node of the view tree with a tag and a layer
// that keeps its frame, colour, alpha, hidden flag and clipping, and a tint.
// A view learns when it joins or leaves a window and lays its subviews out
// in a layout pass; views draw nothing of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "uikit/CALayer.h"

namespace uikit {

class UIWindow;

// Only recorded: nothing is laid out here.
enum UIViewAutoresizing : unsigned {
  UIViewAutoresizingNone = 0,
  UIViewAutoresizingFlexibleLeftMargin = 1 << 0,
  UIViewAutoresizingFlexibleWidth = 1 << 1,
  UIViewAutoresizingFlexibleRightMargin = 1 << 2,
  UIViewAutoresizingFlexibleTopMargin = 1 << 3,
  UIViewAutoresizingFlexibleHeight = 1 << 4,
  UIViewAutoresizingFlexibleBottomMargin = 1 << 5,
};

// Main-thread only, like UIKit.
class UIView : public std::enable_shared_from_this<UIView> {
 public:
  UIView() : UIView(CGRect{}) {}
  explicit UIView(CGRect frame);
  virtual ~UIView() = default;
  UIView(const UIView&) = delete;
  UIView& operator=(const UIView&) = delete;

  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }
  const CGRect& frame() const { return layer_->frame(); }
  // A new size marks the view for layout.
  void setFrame(CGRect frame);
  CGRect bounds() const { return layer_->bounds(); }
  const UIColor& backgroundColor() const { return layer_->backgroundColor(); }
  void setBackgroundColor(UIColor color) { layer_->setBackgroundColor(color); }
  double alpha() const { return layer_->opacity(); }
  void setAlpha(double alpha) { layer_->setOpacity(alpha); }
  bool isHidden() const { return layer_->isHidden(); }
  void setHidden(bool hidden) { layer_->setHidden(hidden); }
  bool clipsToBounds() const { return layer_->masksToBounds(); }
  void setClipsToBounds(bool clips) { layer_->setMasksToBounds(clips); }
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
  // None: the system tint.
  const std::optional<UIColor>& tintColor() const { return tintColor_; }
  void setTintColor(std::optional<UIColor> color) { tintColor_ = color; }

  // The layout pass: layoutIfNeeded runs layoutSubviews once when the view
  // was marked, then lays out its subviews the same way.
  void setNeedsLayout() { needsLayout_ = true; }
  bool needsLayout() const { return needsLayout_; }
  void layoutIfNeeded();

  // Lists the subviews' layers among its sublayers, in the order added.
  const std::shared_ptr<CALayer>& layer() const { return layer_; }

  void addSubview(const std::shared_ptr<UIView>& child);
  void removeFromSuperview();
  UIView* superview() const { return superview_; }
  const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
  // The window this view is in, through its superviews; null when none.
  virtual UIWindow* window() const;
  // The first view of this tree (this view included) with the tag.
  UIView* viewWithTag(std::int64_t tag);

  // Draws a snapshot of the view's tree, as its layer renders, scaled into
  // `rect` of the current image context. False, and nothing drawn, without a
  // current context, for a view in no window, or when a control refuses.
  bool drawHierarchy(CGRect rect, bool afterScreenUpdates) const;

 protected:
  // Called after the view joined a window or left one (window() is null then).
  virtual void didMoveToWindow() {}
  // Places the subviews; the base does nothing.
  virtual void layoutSubviews() {}
  void notifyWindowChange();

 private:
  std::int64_t tag_ = 0;
  std::shared_ptr<CALayer> layer_;
  bool userInteractionEnabled_ = true;
  unsigned autoresizingMask_ = UIViewAutoresizingNone;
  std::optional<UIColor> tintColor_;
  bool needsLayout_ = false;
  UIView* superview_ = nullptr;
  std::vector<std::shared_ptr<UIView>> subviews_;
};

}  // namespace uikit
