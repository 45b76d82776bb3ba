#include "JsLoop.h"

#include "jshost/JsEngine.h"

namespace jshost::detail {

void JsLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (halted_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void JsLoop::halt() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    halted_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_one();
}

void JsLoop::addTimer(dispatch::Duration delay, double id) {
  std::lock_guard lock(mutex_);
  timers_.push({dispatch::Clock::now() + delay, nextTimerOrder_++, id});
}

void JsLoop::queueDueTimers() {
  auto now = dispatch::Clock::now();
  while (!timers_.empty() && timers_.top().due <= now) {
    double id = timers_.top().id;
    timers_.pop();
    tasks_.push_back([id](JsEngine& engine) { engine.fireTimer(id); });
  }
}

std::optional<Task> JsLoop::next() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (halted_) return std::nullopt;
    queueDueTimers();
    if (!tasks_.empty()) break;
    if (timers_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, timers_.top().due);
    }
  }
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

}  // namespace jshost::detail
