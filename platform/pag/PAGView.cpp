/*
 * Simulates playback with a delayed block on the main queue instead of drawing frames. Each play
 * takes a run number that its block must still match when it fires, and both natural and forced
 * ends go through end().
 */
#include "pag/PAGView.h"

#include <algorithm>

#include "dispatch/Dispatch.h"
#include "pag/Playback.h"
#include "uikit/UIWindow.h"

namespace pag {

PAGView::PAGView(uikit::CGRect frame) : uikit::UIView(frame) { detail::enlist(this); }

PAGView::~PAGView() { detail::delist(this); }

void PAGView::addListener(const std::shared_ptr<PAGViewListener>& listener) {
  // Adding a listener again moves it to the back of the calling order, and expired entries are
  // dropped on the way.
  removeListener(listener);
  listeners_.push_back(listener);
}

void PAGView::removeListener(const std::shared_ptr<PAGViewListener>& listener) {
  std::erase_if(listeners_, [&](const std::weak_ptr<PAGViewListener>& held) {
    auto alive = held.lock();
    return !alive || alive == listener;
  });
}

void PAGView::play() {
  if (playing_) return;
  playing_ = true;
  ++playCount_;
  const std::uint64_t run = ++run_;
  detail::trace(describe() + " plays");
  const std::optional<dispatch::Duration> length = detail::playLength();
  if (!length || repeatCount_ <= 0) return;
  std::weak_ptr<uikit::UIView> weak = weak_from_this();
  // Length and count are fixed here: one second with a count of 3 fires after three seconds,
  // whatever is set later.
  dispatch::mainQueue()->asyncAfter(*length * repeatCount_, [weak, run] {
    auto view = std::static_pointer_cast<PAGView>(weak.lock());
    // With play, stop, play the runs are 1, 2 and 3, so the first block, holding 1, leaves the
    // second play alone.
    if (view && view->playing_ && view->run_ == run) view->end();
  });
}

void PAGView::stop() {
  playing_ = false;
  ++run_;
}

std::string PAGView::describe() const {
  const uikit::UIWindow* shownIn = window();
  const char* where = !shownIn ? "in no window" : shownIn->isKeyWindow() ? "on the key window" : "on a window";
  const std::string file = composition_ ? composition_->path().substr(composition_->path().rfind('/') + 1) : "nothing";
  return file + " (" + std::to_string(static_cast<int>(frame().width)) + "x" +
         std::to_string(static_cast<int>(frame().height)) + ", " + where + ")";
}

void PAGView::end() {
  detail::trace(describe() + " ends");
  // Stopping comes first so that a listener can call play() again; with playing_ still true that
  // call would do nothing.
  stop();
  std::vector<std::shared_ptr<PAGViewListener>> present;
  for (const auto& held : listeners_) {
    if (auto listener = held.lock()) present.push_back(std::move(listener));
  }
  // A listener may remove itself, or others, meanwhile.
  for (const auto& listener : present) listener->onAnimationEnd(*this);
}

}  // namespace pag
