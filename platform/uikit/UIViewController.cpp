/*
 * Keeps a modal presentation as two links: a strong one from presenter to presented and a weak one
 * back, so the pair forms no ownership cycle. Both present overloads link through attach, which
 * also writes the log. The overload with a completion then marks the controller, and its
 * transition ends on the main queue or waits among the held ones for completePresentations. The
 * mutex guards the log, not the links.
 */
#include "uikit/UIViewController.h"

#include <cstdio>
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
  // Never deleted, so the log can still be used while static objects are destroyed at exit.
  static auto* presentationLog = new PresentationLog();
  return *presentationLog;
}

void completeOnMain(std::function<void()> completion) {
  if (completion) dispatch::mainQueue()->async(std::move(completion));
}

void warnRefused() {
  std::fputs(
      "Warning: a presentation was refused: the presenter already presents a controller or is being "
      "presented, or the controller is presented elsewhere\n",
      stderr);
}

}  // namespace

UIViewController::UIViewController() : view_(std::make_shared<UIView>(UIScreen::mainBounds())) {}

bool UIViewController::attach(const std::shared_ptr<UIViewController>& controller, bool animated) {
  // Null or the controller itself is turned down without the warning.
  if (!controller || controller.get() == this) return false;
  if (presented_ || beingPresented_ || controller->presenting_.lock()) {
    warnRefused();
    return false;
  }
  presented_ = controller;
  controller->presenting_ = weak_from_this();
  std::lock_guard lock(log().mutex);
  log().presentations.push_back({weak_from_this(), controller, animated});
  return true;
}

void UIViewController::present(std::shared_ptr<UIViewController> controller) { attach(controller, false); }

void UIViewController::present(std::shared_ptr<UIViewController> controller, bool animated,
                               std::function<void()> completion) {
  if (!attach(controller, animated)) return;
  controller->beingPresented_ = true;
  // The transition ends on the main queue, then the completion runs.
  auto finish = [weak = std::weak_ptr(controller), completion = std::move(completion)] {
    // The weak reference lets a waiting transition outlive its controller; the completion runs
    // even when the controller is gone.
    if (auto presented = weak.lock()) presented->beingPresented_ = false;
    if (completion) completion();
  };
  PresentationLog& presentationLog = log();
  std::unique_lock lock(presentationLog.mutex);
  if (presentationLog.hold) {
    presentationLog.held.push_back(std::move(finish));
    return;
  }
  // Released before queueing, so the log's mutex is not held during the call into the dispatch
  // queue.
  lock.unlock();
  completeOnMain(std::move(finish));
}

void UIViewController::dismiss(bool animated, std::function<void()> completion) {
  (void)animated;
  UIViewController* owner = this;
  // If A presents B and B presents C, dismiss on B ends C, and dismiss on C also ends C, through
  // its presenter B. With neither link there is nothing to end, but the completion still runs.
  if (!presented_) {
    auto presenter = presenting_.lock();
    if (!presenter) return completeOnMain(std::move(completion));
    owner = presenter.get();
  }
  // The move empties the owner's link. The local reference keeps the ended controller, which may
  // be this one, alive until the call returns.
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
    // Taken out under the lock and queued outside it. The hold itself stays on, so later
    // presentations still wait.
    completions.swap(log().held);
  }
  for (auto& completion : completions) completeOnMain(std::move(completion));
}

void resetPresentations() {
  std::lock_guard lock(log().mutex);
  log().presentations.clear();
  // Dropped without being run, so these completions never happen.
  log().held.clear();
  log().hold = false;
}

}  // namespace standin
}  // namespace uikit
