// Stand-in for UIKit's view controller: its view and modal presentation.
#pragma once

#include <functional>
#include <memory>

#include "uikit/UIView.h"

namespace uikit {

// Main-thread only, like UIKit.
class UIViewController : public std::enable_shared_from_this<UIViewController> {
 public:
  UIViewController();
  virtual ~UIViewController() = default;
  UIViewController(const UIViewController&) = delete;
  UIViewController& operator=(const UIViewController&) = delete;

  const std::shared_ptr<UIView>& view() const { return view_; }
  void setView(std::shared_ptr<UIView> view) { view_ = std::move(view); }

  // The controller this one presents, if any, and the one presenting it.
  const std::shared_ptr<UIViewController>& presentedViewController() const { return presented_; }
  std::shared_ptr<UIViewController> presentingViewController() const { return presenting_.lock(); }
  // From present until its transition has finished.
  bool isBeingPresented() const { return beingPresented_; }

  // Shows `controller` at once; `completion` runs later on the main queue,
  // when the transition has finished (a control may hold it). As in UIKit,
  // a controller that already presents one or is itself being presented
  // refuses, and so does a controller presented elsewhere: nothing changes,
  // the completion never runs and a warning goes to standard error.
  void present(std::shared_ptr<UIViewController> controller, bool animated, std::function<void()> completion = nullptr);
  // Shows `controller` with no transition, so that a test can build a chain
  // of presentations at once; refused in the same cases.
  void present(std::shared_ptr<UIViewController> controller);
  // Ends the presentation this controller makes, or else the one that shows
  // it, with what it presents in turn; `completion` runs on the main queue.
  void dismiss(bool animated = false, std::function<void()> completion = nullptr);

 private:
  // Links and logs the presentation; false when it is refused.
  bool attach(const std::shared_ptr<UIViewController>& controller, bool animated);

  std::shared_ptr<UIView> view_;
  std::shared_ptr<UIViewController> presented_;
  std::weak_ptr<UIViewController> presenting_;
  bool beingPresented_ = false;
};

}  // namespace uikit
