// Stand-in for UIKit's window, which shows its root view controller's view.
#pragma once

#include <memory>

#include "uikit/UIScreen.h"
#include "uikit/UIView.h"
#include "uikit/UIViewController.h"

namespace uikit {

// A window is hidden until made key and visible.
class UIWindow : public UIView {
 public:
  explicit UIWindow(CGRect frame) : UIView(frame) { setHidden(true); }

  UIWindow* window() const override { return const_cast<UIWindow*>(this); }

  const std::shared_ptr<UIViewController>& rootViewController() const { return rootViewController_; }
  void setRootViewController(std::shared_ptr<UIViewController> controller);

  bool isKeyWindow() const { return key_; }
  void makeKeyAndVisible();
  void resignKey() { key_ = false; }

 private:
  std::shared_ptr<UIViewController> rootViewController_;
  bool key_ = false;
};

}  // namespace uikit
