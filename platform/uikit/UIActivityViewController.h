// Stand-in for UIKit's share sheet. On a pad it shows as a popover, which
// must be anchored to a source view and rectangle; on a phone it has none.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "foundation/URL.h"
#include "uikit/UIViewController.h"

namespace uikit {

class UIPopoverPresentationController {
 public:
  std::shared_ptr<UIView> sourceView() const { return sourceView_.lock(); }
  void setSourceView(const std::shared_ptr<UIView>& view) { sourceView_ = view; }
  const CGRect& sourceRect() const { return sourceRect_; }
  void setSourceRect(CGRect rect) { sourceRect_ = rect; }

 private:
  std::weak_ptr<UIView> sourceView_;
  CGRect sourceRect_;
};

class UIActivityViewController : public UIViewController {
 public:
  // The stand-in shares files only; no application activities.
  explicit UIActivityViewController(std::vector<foundation::URL> activityItems);

  const std::vector<foundation::URL>& activityItems() const { return activityItems_; }
  // Null unless the device is a pad.
  UIPopoverPresentationController* popoverPresentationController() { return popover_ ? &*popover_ : nullptr; }

 private:
  std::vector<foundation::URL> activityItems_;
  std::optional<UIPopoverPresentationController> popover_;
};

}  // namespace uikit
