// Stand-in for the phone's dispatch library: the main queue (run by the main
// thread's loop), serial and concurrent queues with labels and qualities of
// service, delayed and cancellable work, semaphores and repeating timers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dispatch {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Work = std::function<void()>;

enum class QoS { userInteractive, userInitiated, defaultQoS, utility, background };

// A block of work that can be cancelled before it runs.
class WorkItem {
 public:
  explicit WorkItem(Work work);
  void cancel();
  bool isCancelled() const;
  // Runs the work unless cancelled; the work runs at most once.
  void perform();

 private:
  mutable std::mutex mutex_;
  Work work_;
  bool cancelled_ = false;
};

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }
  QoS qos() const { return qos_; }
  virtual bool isSerial() const = 0;

  virtual void async(Work work) = 0;
  void async(std::shared_ptr<WorkItem> item);
  void asyncAfter(Duration delay, Work work);
  void asyncAfter(Duration delay, std::shared_ptr<WorkItem> item);
  // Runs the work on the queue and waits for it; from the queue's own
  // thread (or the main thread, for the main queue) it runs inline.
  void sync(const Work& work);

  // True while the calling thread runs work of this queue.
  bool isCurrent() const;

 protected:
  Queue(std::string label, QoS qos) : label_(std::move(label)), qos_(qos) {}
  void runMarked(const Work& work) const;

 private:
  std::string label_;
  QoS qos_;
};

using QueuePtr = std::shared_ptr<Queue>;

QueuePtr makeSerialQueue(std::string label, QoS qos);
QueuePtr makeConcurrentQueue(std::string label, QoS qos);
QueuePtr mainQueue();
QueuePtr globalQueue(QoS qos);

// The main thread is the thread that runs the process's `main`.
bool isMainThread();

// Runs the main queue on the calling (main) thread until `stopMain` is called.
void runMain();
// Makes `runMain` return once the work already queued before it has run.
void stopMain();
// Runs main-queue work on the calling main thread until `done` answers true
// or `timeout` passes; answers whether `done` became true. For tests and for
// callers that wait on the main thread without blocking it.
bool runMainUntil(const std::function<bool()>& done, Duration timeout);
// Runs main-queue work that is due now, without waiting; answers how many ran.
int drainMain();

class Semaphore {
 public:
  explicit Semaphore(long value = 0);
  void signal();
  void wait();
  // Answers false when the time-out passed first.
  bool waitFor(Duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long value_;
};

// A repeating timer whose handler runs on a queue, without leeway. The first
// fire comes `firstDeadline` after `start` (`interval` when not given), then
// one every `interval`; a cancelled timer never fires again.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  static std::shared_ptr<Timer> make(QueuePtr queue, Duration interval, Work handler);
  static std::shared_ptr<Timer> make(QueuePtr queue, Duration firstDeadline, Duration interval, Work handler);
  void start();
  void cancel();
  bool isCancelled() const;

 private:
  Timer(QueuePtr queue, Duration firstDeadline, Duration interval, Work handler);
  void scheduleNext(Clock::time_point due);

  QueuePtr queue_;
  Duration firstDeadline_;
  Duration interval_;
  Work handler_;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  bool started_ = false;
};

}  // namespace dispatch
