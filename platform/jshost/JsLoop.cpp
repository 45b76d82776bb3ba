/*
 * Passes work from any thread to the JavaScript thread through one queue under a mutex. Posting
 * appends and wakes the waiter; next turns due timers into tasks, then takes the front entry or
 * sleeps. After halt, posts are dropped and next answers nothing.
 */
#include "JsLoop.h"

#include "jshost/JsEngine.h"

namespace jshost::detail {

template <class Delivery, class Item>
void JsLoop::join(Item item) {
  {
    std::lock_guard lock(mutex_);
    if (halted_) return;
    // Two events, a task and another event make three entries, so the order holds.
    if (work_.empty() || !std::holds_alternative<Delivery>(work_.back())) work_.emplace_back(Delivery{});
    std::get<Delivery>(work_.back()).push_back(std::move(item));
  }
  wake_.notify_one();
}

void JsLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (halted_) return;
    work_.emplace_back(std::move(task));
  }
  wake_.notify_one();
}

void JsLoop::post(ModuleEvent event) { join<Events>(std::move(event)); }

void JsLoop::post(Settlement settlement) { join<Settlements>(std::move(settlement)); }

void JsLoop::halt() {
  // Declared outside the locked block, so the dropped work is destroyed after the mutex is
  // released.
  std::deque<Work> dropped;
  {
    std::lock_guard lock(mutex_);
    halted_ = true;
    dropped.swap(work_);
  }
  wake_.notify_one();
}

void JsLoop::addTimer(dispatch::Duration delay, double id) {
  // No wake is needed, as the thread adding timers is the one that waits in next.
  std::lock_guard lock(mutex_);
  timers_.push({dispatch::Clock::now() + delay, nextTimerOrder_++, id});
}

void JsLoop::queueDueTimers() {
  auto now = dispatch::Clock::now();
  while (!timers_.empty() && timers_.top().due <= now) {
    double id = timers_.top().id;
    timers_.pop();
    work_.emplace_back(Task([id](JsEngine& engine) { engine.fireTimer(id); }));
  }
}

std::optional<Work> JsLoop::next() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (halted_) return std::nullopt;
    queueDueTimers();
    if (!work_.empty()) break;
    if (timers_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, timers_.top().due);
    }
  }
  Work work = std::move(work_.front());
  work_.pop_front();
  return work;
}

}  // namespace jshost::detail
