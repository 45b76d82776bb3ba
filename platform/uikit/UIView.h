// Stand-in for UIKit's view: a node of the view tree with a tag. A view
// learns when it joins or leaves a window; views draw nothing here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace uikit {

class UIWindow;

struct CGRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CGRect&) const = default;
};

// Components from 0 to 1; the default is clear.
struct UIColor {
  double red = 0, green = 0, blue = 0, alpha = 0;
  static UIColor black() { return {0, 0, 0, 1}; }
  bool operator==(const UIColor&) const = default;
};

// Main-thread only, like UIKit.
class UIView : public std::enable_shared_from_this<UIView> {
 public:
  UIView() = default;
  explicit UIView(CGRect frame) : frame_(frame) {}
  virtual ~UIView() = default;
  UIView(const UIView&) = delete;
  UIView& operator=(const UIView&) = delete;

  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }
  const CGRect& frame() const { return frame_; }
  void setFrame(CGRect frame) { frame_ = frame; }
  CGRect bounds() const { return {0, 0, frame_.width, frame_.height}; }
  const UIColor& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(UIColor color) { backgroundColor_ = color; }

  void addSubview(const std::shared_ptr<UIView>& child);
  void removeFromSuperview();
  UIView* superview() const { return superview_; }
  const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
  // The window this view is in, through its superviews; null when none.
  virtual UIWindow* window() const;
  // The first view of this tree (this view included) with the tag.
  UIView* viewWithTag(std::int64_t tag);

 protected:
  // Called after the view joined a window or left one (window() is null then).
  virtual void didMoveToWindow() {}
  void notifyWindowChange();

 private:
  std::int64_t tag_ = 0;
  CGRect frame_;
  UIColor backgroundColor_;
  UIView* superview_ = nullptr;
  std::vector<std::shared_ptr<UIView>> subviews_;
};

}  // namespace uikit
