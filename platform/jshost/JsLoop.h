// The JavaScript thread's event loop: tasks posted from any thread, module
// events and promise settlements, and the timers of setTimeout, which become
// tasks when they are due. Events (and settlements) posted one right after
// another wait as one delivery, taken out in one go; nothing is reordered.
// Only the JavaScript thread takes work out of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <variant>
#include <vector>

#include "dispatch/Dispatch.h"
#include "jshost/Promise.h"
#include "jshost/Value.h"

namespace jshost::detail {

class JsEngine;
using Task = std::function<void(JsEngine&)>;

struct ModuleEvent {
  std::string moduleName;
  std::string eventName;
  Value body;
};

struct Settlement {
  std::uint32_t slot;  // of the call's promise
  PromiseOutcome outcome;
};

using Events = std::vector<ModuleEvent>;
using Settlements = std::vector<Settlement>;
using Work = std::variant<Task, Events, Settlements>;

class JsLoop {
 public:
  // Any thread; dropped once the loop is halted.
  void post(Task task);
  void post(ModuleEvent event);
  void post(Settlement settlement);
  // No work runs after this; what is still queued is dropped.
  void halt();
  bool halted() const { return halted_.load(); }

  // JavaScript thread: a timer that fires `id` after `delay`, after the
  // timers due earlier or at the same time.
  void addTimer(dispatch::Duration delay, double id);
  // JavaScript thread: waits for the next work or due timer; none once halted.
  std::optional<Work> next();

 private:
  struct PendingTimer {
    dispatch::Clock::time_point due;
    unsigned long long order;
    double id;
    bool operator>(const PendingTimer& other) const { return due != other.due ? due > other.due : order > other.order; }
  };

  // Appends to the delivery of its kind at the back of the queue, or starts one.
  template <class Delivery, class Item>
  void join(Item item);
  void queueDueTimers();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> work_;
  std::atomic<bool> halted_{false};
  // JavaScript thread only, read under the mutex.
  std::priority_queue<PendingTimer, std::vector<PendingTimer>, std::greater<>> timers_;
  unsigned long long nextTimerOrder_ = 0;
};

}  // namespace jshost::detail
