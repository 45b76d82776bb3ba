// The JavaScript thread's event loop: tasks posted from any thread, and the
// timers of setTimeout, which become tasks when they are due. Only the
// JavaScript thread takes work out of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

#include "dispatch/Dispatch.h"

namespace jshost::detail {

class JsEngine;
using Task = std::function<void(JsEngine&)>;

class JsLoop {
 public:
  // Any thread; dropped once the loop is halted.
  void post(Task task);
  // No task runs after this; the ones still queued are dropped.
  void halt();
  bool halted() const { return halted_.load(); }

  // JavaScript thread: a timer that fires `id` after `delay`, after the
  // timers due earlier or at the same time.
  void addTimer(dispatch::Duration delay, double id);
  // JavaScript thread: waits for the next task or due timer; none once halted.
  std::optional<Task> next();

 private:
  struct PendingTimer {
    dispatch::Clock::time_point due;
    unsigned long long order;
    double id;
    bool operator>(const PendingTimer& other) const { return due != other.due ? due > other.due : order > other.order; }
  };

  void queueDueTimers();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::atomic<bool> halted_{false};
  // JavaScript thread only, read under the mutex.
  std::priority_queue<PendingTimer, std::vector<PendingTimer>, std::greater<>> timers_;
  unsigned long long nextTimerOrder_ = 0;
};

}  // namespace jshost::detail
