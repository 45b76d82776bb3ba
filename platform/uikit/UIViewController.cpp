#include "uikit/UIViewController.h"

#include <mutex>
#include <vector>

#include "dispatch/Dispatch.h"
#include "uikit/UIKitStandIn.h"
#include "uikit/UIScreen.h"

namespace uikit {
namespace {

struct PresentationLog {
  std::mutex mutex;
  std::vector<standin::Presentation> presentations;
  bool hold = false;
  std::vector<std::function<void()>> held;
};

PresentationLog& log() {
  static auto* presentationLog = new PresentationLog();
  return *presentationLog;
}

void completeOnMain(std::function<void()> completion) {
  if (completion) dispatch::mainQueue()->async(std::move(completion));
}

}  // namespace

UIViewController::UIViewController() : view_(std::make_shared<UIView>(UIScreen::mainBounds())) {}

void UIViewController::present(std::shared_ptr<UIViewController> controller, bool animated,
                               std::function<void()> completion) {
  if (!controller || controller.get() == this || presented_ || controller->presenting_.lock()) return;
  presented_ = controller;
  controller->presenting_ = weak_from_this();
  PresentationLog& presentationLog = log();
  std::unique_lock lock(presentationLog.mutex);
  presentationLog.presentations.push_back({weak_from_this(), controller, animated});
  if (presentationLog.hold) {
    if (completion) presentationLog.held.push_back(std::move(completion));
    return;
  }
  lock.unlock();
  completeOnMain(std::move(completion));
}

void UIViewController::dismiss(bool animated, std::function<void()> completion) {
  (void)animated;
  UIViewController* owner = this;
  if (!presented_) {
    auto presenter = presenting_.lock();
    if (!presenter) return completeOnMain(std::move(completion));
    owner = presenter.get();
  }
  auto ended = std::move(owner->presented_);
  ended->presenting_.reset();
  completeOnMain(std::move(completion));
}

namespace standin {

std::vector<Presentation> presentations() {
  std::lock_guard lock(log().mutex);
  return log().presentations;
}

void holdPresentations(bool hold) {
  std::lock_guard lock(log().mutex);
  log().hold = hold;
}

std::size_t heldPresentations() {
  std::lock_guard lock(log().mutex);
  return log().held.size();
}

void completePresentations() {
  std::vector<std::function<void()>> completions;
  {
    std::lock_guard lock(log().mutex);
    completions.swap(log().held);
  }
  for (auto& completion : completions) completeOnMain(std::move(completion));
}

void resetPresentations() {
  std::lock_guard lock(log().mutex);
  log().presentations.clear();
  log().held.clear();
  log().hold = false;
}

}  // namespace standin
}  // namespace uikit
