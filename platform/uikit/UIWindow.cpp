#include "UIWindow.h"

namespace uikit {
namespace {
CGRect gMainScreenBounds{0, 0, 390, 844};
}

UIViewController::UIViewController() : view_(std::make_shared<UIView>(UIScreen::mainBounds())) {}

void UIViewController::present(std::shared_ptr<UIViewController> controller) { presented_ = std::move(controller); }

void UIViewController::dismiss() { presented_.reset(); }

void UIWindow::setRootViewController(std::shared_ptr<UIViewController> controller) {
  if (rootViewController_ && rootViewController_->view()) rootViewController_->view()->removeFromSuperview();
  rootViewController_ = std::move(controller);
  if (rootViewController_ && rootViewController_->view()) addSubview(rootViewController_->view());
}

void UIWindow::makeKeyAndVisible() {
  key_ = true;
  hidden_ = false;
}

CGRect UIScreen::mainBounds() { return gMainScreenBounds; }

void UIScreen::setMainBounds(CGRect bounds) { gMainScreenBounds = bounds; }

}  // namespace uikit
