/*
 * Runs work items on queues backed by detached threads, or on the main thread for the main queue.
 * Each queue keeps its pending items under its own mutex and runs them unlocked through runMarked,
 * which records the queue in a thread-local list that sync consults to avoid waiting for itself.
 * Delayed work and timers go through one shared Scheduler thread, which posts to the target queue
 * when an item falls due. Main-queue items run only while the main thread is inside runMain,
 * runMainUntil or drainMain, or inline through sync.
 */
#include "Dispatch.h"

#include <deque>
#include <queue>
#include <thread>
#include <vector>

namespace dispatch {
namespace {

// Set during static initialisation, so it holds the thread that initialises the program.
const std::thread::id kMainThread = std::this_thread::get_id();

// Queues whose work the calling thread is running, innermost last.
thread_local std::vector<const Queue*> tlsRunning;

// One thread that hands delayed work to its queue when it falls due.
class Scheduler {
 public:
  static Scheduler& shared() {
    // Not destroyed at exit, because the detached loop thread goes on using its mutex and entries.
    static Scheduler* instance = new Scheduler();  // lives for the process
    return *instance;
  }

  void at(Clock::time_point due, Work work) {
    {
      std::lock_guard lock(mutex_);
      entries_.push(Entry{due, next_++, std::move(work)});
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    // The new entry may be due before the one the loop is sleeping for, so the loop must wake and
    // look at the top again.
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point due;
    unsigned long long order;
    Work work;
    // With std::greater the earliest entry is on top. Equal due times fall back to the order
    // number, so entries 7 and 8 due together leave as 7, then 8.
    bool operator>(const Entry& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = entries_.top().due;
      if (Clock::now() < due) {
        // A wake-up may come from a new entry or for no reason, so the loop starts over and checks
        // the clock again.
        cv_.wait_until(lock, due);
        continue;
      }
      // top() is const, hence the cast. Moving the work out leaves due and order intact, and those
      // are all the heap compares during pop.
      Work work = std::move(const_cast<Entry&>(entries_.top()).work);
      entries_.pop();
      lock.unlock();
      // Runs on the one scheduler thread, so slow work here would delay every later entry; the
      // callers in this code just post to a queue.
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_;
  unsigned long long next_ = 0;
  bool started_ = false;
};

// A serial queue drains on one thread at a time; the thread lingers briefly
// when the queue runs dry so that bursts of work reuse it.
class SerialQueue final : public Queue {
 public:
  SerialQueue(std::string label, QoS qos) : Queue(std::move(label), qos) {}
  bool isSerial() const override { return true; }

  void async(Work work) override {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(work));
    // draining_ means a thread already owns the queue. Starting one only when it is false keeps
    // items from overlapping, and the captured self keeps the queue alive until drain returns.
    if (!draining_) {
      draining_ = true;
      std::thread([self = std::static_pointer_cast<SerialQueue>(shared_from_this())] {
        self->drain();
      }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr auto kLinger = std::chrono::milliseconds(200);

  void drain() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_.empty() && !cv_.wait_for(lock, kLinger, [this] { return !pending_.empty(); })) {
        // Cleared under the lock that async takes, so a later item sees false and starts a new
        // thread instead of being stranded.
        draining_ = false;
        return;
      }
      Work work = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      // The lock is free here, so the work can post to this same queue.
      runMarked(work);
      work = nullptr;  // release captures outside the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Work> pending_;
  bool draining_ = false;
};

// A concurrent queue grows a thread whenever all of its threads are busy, so
// blocking work never starves other work, and idle threads leave after a while.
class ConcurrentQueue final : public Queue {
 public:
  ConcurrentQueue(std::string label, QoS qos) : Queue(std::move(label), qos) {}
  bool isSerial() const override { return false; }

  void async(Work work) override {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(work));
    // Every waiting item needs a waiting thread of its own.
    if (pending_.size() > waiting_) {
      std::thread([self = std::static_pointer_cast<ConcurrentQueue>(shared_from_this())] {
        self->serve();
      }).detach();
    }
    cv_.notify_one();
  }

 private:
  static constexpr auto kIdleExit = std::chrono::seconds(5);

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_.empty()) {
        ++waiting_;
        // After five seconds without an item for it the thread leaves; its self capture then lets
        // go of the queue.
        bool woke = cv_.wait_for(lock, kIdleExit, [this] { return !pending_.empty(); });
        --waiting_;
        if (!woke) return;
      }
      Work work = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      runMarked(work);
      work = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Work> pending_;
  size_t waiting_ = 0;
};

// Has no thread of its own: async only stores the item, and the main thread takes it in runOne.
class MainQueue final : public Queue {
 public:
  MainQueue() : Queue("com.apple.main-thread", QoS::userInteractive) {}
  bool isSerial() const override { return true; }

  void async(Work work) override {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(work));
    }
    cv_.notify_all();
  }

  // Runs at most one item, waiting for one until `deadline`.
  bool runOne(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // A deadline of now makes this a poll, which returns false at once when nothing is pending.
    if (!cv_.wait_until(lock, deadline, [this] { return !pending_.empty() || stopping_; })) return false;
    if (pending_.empty()) return false;
    Work work = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    runMarked(work);
    return true;
  }

  void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !pending_.empty() || stopping_; });
        // The stop request counts only once the queue is empty, so earlier work still runs.
        // Clearing the flag lets run be called again.
        if (stopping_ && pending_.empty()) {
          stopping_ = false;
          return;
        }
      }
      runOne(Clock::now());
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Work> pending_;
  bool stopping_ = false;
};

MainQueue& theMainQueue() {
  // The shared_ptr is leaked on purpose of lifetime: the queue outlasts static destruction, and
  // shared_from_this needs an owner.
  static auto* queue = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
  return **queue;
}

}  // namespace

WorkItem::WorkItem(Work work) : work_(std::move(work)) {}

void WorkItem::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

bool WorkItem::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void WorkItem::perform() {
  Work work;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || !work_) return;
    // Taken out under the lock, so a second perform finds nothing. It runs after the lock is
    // released, so the work may call cancel or isCancelled on its own item.
    work = std::move(work_);
    work_ = nullptr;
  }
  work();
}

void Queue::async(std::shared_ptr<WorkItem> item) {
  async([item = std::move(item)] { item->perform(); });
}

void Queue::asyncAfter(Duration delay, Work work) {
  // The delay runs until the item is posted, not until it starts; a busy queue adds to it. self
  // keeps the queue alive meanwhile.
  Scheduler::shared().at(Clock::now() + delay,
                         [self = shared_from_this(), work = std::move(work)]() mutable {
                           self->async(std::move(work));
                         });
}

void Queue::asyncAfter(Duration delay, std::shared_ptr<WorkItem> item) {
  asyncAfter(delay, [item = std::move(item)] { item->perform(); });
}

void Queue::sync(const Work& work) {
  // Waiting here would block a serial queue's own thread, or the main thread, on work that only it
  // can run.
  bool inline_ = isCurrent() || (this == &theMainQueue() && isMainThread());
  if (inline_) {
    runMarked(work);
    return;
  }
  Semaphore done;
  // Capturing by reference works because wait holds this stack frame until the work has finished.
  async([&] {
    work();
    done.signal();
  });
  done.wait();
}

bool Queue::isCurrent() const {
  for (const Queue* queue : tlsRunning) {
    if (queue == this) return true;
  }
  return false;
}

void Queue::runMarked(const Work& work) const {
  tlsRunning.push_back(this);
  // The destructor removes the mark even when the work throws.
  struct Pop {
    ~Pop() { tlsRunning.pop_back(); }
  } pop;
  work();
}

QueuePtr makeSerialQueue(std::string label, QoS qos) {
  return std::make_shared<SerialQueue>(std::move(label), qos);
}

QueuePtr makeConcurrentQueue(std::string label, QoS qos) {
  return std::make_shared<ConcurrentQueue>(std::move(label), qos);
}

QueuePtr mainQueue() { return theMainQueue().shared_from_this(); }

QueuePtr globalQueue(QoS qos) {
  static auto* queues = [] {
    auto* made = new std::vector<QueuePtr>();
    for (const char* label : {"com.apple.root.user-interactive-qos", "com.apple.root.user-initiated-qos",
                              "com.apple.root.default-qos", "com.apple.root.utility-qos",
                              "com.apple.root.background-qos"}) {
      // Labels follow the order of QoS, so the size before each push is the matching value:
      // utility is 3 and gets the fourth label.
      made->push_back(makeConcurrentQueue(label, static_cast<QoS>(made->size())));
    }
    return made;
  }();
  return (*queues)[static_cast<size_t>(qos)];
}

bool isMainThread() { return std::this_thread::get_id() == kMainThread; }

void runMain() { theMainQueue().run(); }

void stopMain() { theMainQueue().stop(); }

bool runMainUntil(const std::function<bool()>& done, Duration timeout) {
  // Work posted from other threads wakes the loop at once; conditions that
  // change without main-queue work are looked at every few milliseconds.
  constexpr auto kSlice = std::chrono::milliseconds(2);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Due work runs before done is asked, and done is asked before the deadline is tested, so a
    // zero timeout still gets one full pass.
    while (theMainQueue().runOne(Clock::now())) {
    }
    if (done()) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Sleeps at most 2 ms, or less near the end: with 1 ms left it waits 1 ms.
    theMainQueue().runOne(std::min(deadline, now + kSlice));
  }
}

// The count includes items posted by the work it runs, since the loop goes on until the queue is
// empty.
int drainMain() {
  int ran = 0;
  while (theMainQueue().runOne(Clock::now())) ++ran;
  return ran;
}

Semaphore::Semaphore(long value) : value_(value) {}

void Semaphore::signal() {
  // Notify under the lock: a waiter may destroy the semaphore as soon as it
  // sees the count.
  std::lock_guard lock(mutex_);
  ++value_;
  cv_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  // The count remembers signals sent before the wait, so an early signal is not lost.
  cv_.wait(lock, [this] { return value_ > 0; });
  --value_;
}

bool Semaphore::waitFor(Duration timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return value_ > 0; })) return false;
  --value_;
  return true;
}

std::shared_ptr<Timer> Timer::make(QueuePtr queue, Duration interval, Work handler) {
  return make(std::move(queue), interval, interval, std::move(handler));
}

std::shared_ptr<Timer> Timer::make(QueuePtr queue, Duration firstDeadline, Duration interval, Work handler) {
  // The constructor is private, which rules out make_shared; scheduleNext needs a shared owner for
  // shared_from_this.
  return std::shared_ptr<Timer>(new Timer(std::move(queue), firstDeadline, interval, std::move(handler)));
}

Timer::Timer(QueuePtr queue, Duration firstDeadline, Duration interval, Work handler)
    : queue_(std::move(queue)), firstDeadline_(firstDeadline), interval_(interval), handler_(std::move(handler)) {}

void Timer::start() {
  {
    std::lock_guard lock(mutex_);
    // Only the first start counts, so a timer has a single chain of fires; starting after cancel
    // does nothing.
    if (started_ || cancelled_) return;
    started_ = true;
  }
  scheduleNext(Clock::now() + firstDeadline_);
}

void Timer::cancel() {
  // A handler that is already running finishes; the next check of the flag ends the chain.
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

bool Timer::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Timer::scheduleNext(Clock::time_point due) {
  // The captured self keeps a started timer alive until it is cancelled, even if its creator lets
  // go. The flag is checked again on the queue, as cancel may come while the fire waits there.
  Scheduler::shared().at(due, [self = shared_from_this(), due] {
    if (self->isCancelled()) return;
    self->queue_->async([self, due] {
      if (self->isCancelled()) return;
      self->handler_();
      // Counts from the planned time, not from now, so delays do not add up: due at 100 ms with a
      // 50 ms interval, a handler ending at 130 still gives 150. Scheduling after the handler
      // keeps fires from overlapping.
      self->scheduleNext(due + self->interval_);
    });
  });
}

}  // namespace dispatch
