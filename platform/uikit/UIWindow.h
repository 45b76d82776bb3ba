// Stand-in for UIKit's window, view controller and screen.
#pragma once

#include <memory>

#include "uikit/UIView.h"

namespace uikit {

class UIViewController {
 public:
  UIViewController();
  virtual ~UIViewController() = default;
  UIViewController(const UIViewController&) = delete;
  UIViewController& operator=(const UIViewController&) = delete;

  const std::shared_ptr<UIView>& view() const { return view_; }
  void setView(std::shared_ptr<UIView> view) { view_ = std::move(view); }

  // The controller this one presents, if any.
  const std::shared_ptr<UIViewController>& presentedViewController() const { return presented_; }
  void present(std::shared_ptr<UIViewController> controller);
  void dismiss();

 private:
  std::shared_ptr<UIView> view_;
  std::shared_ptr<UIViewController> presented_;
};

class UIWindow : public UIView {
 public:
  explicit UIWindow(CGRect frame) : UIView(frame) {}

  UIWindow* window() const override { return const_cast<UIWindow*>(this); }

  const std::shared_ptr<UIViewController>& rootViewController() const { return rootViewController_; }
  void setRootViewController(std::shared_ptr<UIViewController> controller);

  bool isKeyWindow() const { return key_; }
  bool isHidden() const { return hidden_; }
  void makeKeyAndVisible();
  void resignKey() { key_ = false; }

 private:
  std::shared_ptr<UIViewController> rootViewController_;
  bool key_ = false;
  bool hidden_ = true;
};

struct UIScreen {
  // The main screen's bounds; a phone-sized default that tests may change.
  static CGRect mainBounds();
  static void setMainBounds(CGRect bounds);
};

}  // namespace uikit
