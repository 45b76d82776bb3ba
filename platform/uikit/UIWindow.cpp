/*
 * Swaps the root controller's view in the window's tree: the old view leaves before the new one
 * joins, and a null controller just empties the place.
 */
#include "UIWindow.h"

namespace uikit {

void UIWindow::setRootViewController(std::shared_ptr<UIViewController> controller) {
  if (rootViewController_ && rootViewController_->view()) rootViewController_->view()->removeFromSuperview();
  rootViewController_ = std::move(controller);
  if (rootViewController_ && rootViewController_->view()) addSubview(rootViewController_->view());
}

void UIWindow::makeKeyAndVisible() {
  key_ = true;
  setHidden(false);
}

}  // namespace uikit
