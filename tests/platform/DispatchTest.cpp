/*
 * Exercises the dispatch library: serial, global and main queues, work items, semaphores and
 * timers. Work goes in as closures that record what happened in local variables, and the test
 * thread then waits on a semaphore, a sync or a pump of the main queue before it checks them. The
 * main queue cases pump from the test thread, so they need the tests to run on the main thread.
 * Waits for expected events have timeouts far longer than the work should take, while timing
 * checks are mostly lower bounds, so a slow machine does not fail them.
 */
#include "dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(SerialQueue, RunsWorkInOrderOneAtATime) {
  auto queue = dispatch::makeSerialQueue("com.example.serial", dispatch::QoS::utility);
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  for (int i = 0; i < 200; ++i) {
    queue->async([&, i] {
      // fetch_add returns the count before the addition, so anything but 0 means another block was
      // still inside.
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      inside.fetch_sub(1);
    });
  }
  // An empty sync on a serial queue returns only after the 200 earlier blocks have finished. That
  // makes it safe to read the unlocked vector and flag below.
  queue->sync([] {});
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(queue->label(), "com.example.serial");
  EXPECT_EQ(queue->qos(), dispatch::QoS::utility);
}

TEST(SerialQueue, KnowsWhenItIsCurrentAndSyncFromInsideRunsInline) {
  auto queue = dispatch::makeSerialQueue("q", dispatch::QoS::defaultQoS);
  bool current = false, inlineRan = false;
  EXPECT_FALSE(queue->isCurrent());
  queue->sync([&] {
    current = queue->isCurrent();
    // Queued normally, this block would wait for the outer one, which is itself waiting for it: a
    // deadlock. It has to run in place.
    queue->sync([&] { inlineRan = true; });
  });
  EXPECT_TRUE(current);
  EXPECT_TRUE(inlineRan);
}

TEST(ConcurrentQueue, BlockingWorkDoesNotStarveLaterWork) {
  auto queue = dispatch::globalQueue(dispatch::QoS::utility);
  // Shared, since the blocked workers still touch them after the test body.
  auto release = std::make_shared<dispatch::Semaphore>();
  auto blocked = std::make_shared<dispatch::Semaphore>();
  auto later = std::make_shared<dispatch::Semaphore>();
  for (int i = 0; i < 4; ++i) {
    queue->async([release, blocked] {
      blocked->signal();
      release->wait();
    });
  }
  // Four signals prove that all four blocks are running and about to hold their threads before the
  // later work is queued.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(blocked->waitFor(5s));
  queue->async([later] { later->signal(); });
  EXPECT_TRUE(later->waitFor(5s));
  // One signal per blocked worker, so that none stays parked on the shared queue.
  for (int i = 0; i < 4; ++i) release->signal();
}

TEST(MainQueue, RunsOnTheMainThreadWhenPumped) {
  ASSERT_TRUE(dispatch::isMainThread());
  std::atomic<bool> onMain{false};
  std::thread([&] {
    EXPECT_FALSE(dispatch::isMainThread());
    // This only queues the block from another thread; nothing runs until the main thread pumps
    // below.
    dispatch::mainQueue()->async([&] { onMain = dispatch::isMainThread() && dispatch::mainQueue()->isCurrent(); });
  }).join();
  // The join has already returned, so the block is in the queue, and pumping here runs it on the
  // main thread.
  EXPECT_TRUE(dispatch::runMainUntil([&] { return onMain.load(); }, 5s));
}

TEST(MainQueue, RunMainUntilAnswersFalseAtTheTimeout) {
  auto start = dispatch::Clock::now();
  EXPECT_FALSE(dispatch::runMainUntil([] { return false; }, 30ms));
  EXPECT_GE(dispatch::Clock::now() - start, 30ms);
}

TEST(MainQueue, RunMainReturnsAfterStopWithEarlierWorkDone) {
  int ran = 0;
  dispatch::mainQueue()->async([&] { ++ran; });
  // Queued after the increment, so the stop takes effect only once that block has run.
  dispatch::mainQueue()->async([] { dispatch::stopMain(); });
  dispatch::runMain();
  EXPECT_EQ(ran, 1);
}

TEST(DelayedWork, RunsInDeadlineOrderAndCancelledItemsNeverRun) {
  auto queue = dispatch::makeSerialQueue("delays", dispatch::QoS::utility);
  std::mutex mutex;
  std::vector<int> order;
  // Blocks write on the queue while the test reads from its own thread, so both take the mutex.
  auto record = [&](int v) {
    std::lock_guard lock(mutex);
    order.push_back(v);
  };
  // 99 is a marker: had the cancelled item run, it would show up in the final comparison.
  auto cancelled = std::make_shared<dispatch::WorkItem>([&] { record(99); });
  // Deadlines are 100 ms apart, so a stall of the scheduling thread between
  // two calls cannot swap them.
  queue->asyncAfter(210ms, [&] { record(3); });
  queue->asyncAfter(10ms, [&] { record(1); });
  queue->asyncAfter(60ms, cancelled);
  queue->asyncAfter(110ms, [&] { record(2); });
  cancelled->cancel();
  dispatch::Semaphore done;
  // Has the latest deadline, so by the time it signals the other items have had their turn,
  // including the cancelled one at 60 ms.
  queue->asyncAfter(310ms, [&] { done.signal(); });
  ASSERT_TRUE(done.waitFor(5s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(WorkItem, PerformsAtMostOnce) {
  int runs = 0;
  dispatch::WorkItem item([&] { ++runs; });
  item.perform();
  item.perform();
  EXPECT_EQ(runs, 1);
}

TEST(Semaphore, WaitForTimesOutWithoutSignalAndCountsSignals) {
  // The initial count of 1 satisfies the first wait and leaves nothing for the second. The two
  // signals that follow add up, so two more waits succeed.
  dispatch::Semaphore semaphore(1);
  EXPECT_TRUE(semaphore.waitFor(1ms));
  EXPECT_FALSE(semaphore.waitFor(5ms));
  semaphore.signal();
  semaphore.signal();
  EXPECT_TRUE(semaphore.waitFor(1ms));
  EXPECT_TRUE(semaphore.waitFor(1ms));
}

TEST(Timer, RepeatsUntilCancelled) {
  auto queue = dispatch::makeSerialQueue("timer", dispatch::QoS::utility);
  std::atomic<int> fires{0};
  dispatch::Semaphore third;
  auto timer = dispatch::Timer::make(queue, 5ms, [&] {
    // Signals on exactly the third fire, so later fires do not add to the count.
    if (++fires == 3) third.signal();
  });
  timer->start();
  ASSERT_TRUE(third.waitFor(5s));
  timer->cancel();
  // Lets a fire already on the queue finish before the count is taken.
  queue->sync([] {});
  int atCancel = fires.load();
  std::this_thread::sleep_for(30ms);  // a cancelled timer must stay silent
  // Tolerates one fire that was under way around the cancel; a timer still running at 5 ms would
  // add about six in the sleep.
  EXPECT_LE(fires.load(), atCancel + 1);
}

// Only lower bounds on when a fire may come, and generous waits for it.
TEST(Timer, FirstDeadlineStandsApartFromTheInterval) {
  auto queue = dispatch::makeSerialQueue("timer", dispatch::QoS::utility);
  const auto started = dispatch::Clock::now();
  // -1 stands for "has not fired yet".
  std::atomic<dispatch::Clock::rep> firstAfter{-1};
  dispatch::Semaphore fired;
  auto late = dispatch::Timer::make(queue, 300ms, 5ms, [&] {
    dispatch::Clock::rep unset = -1;
    // Stores the elapsed time only while the value is still -1, so the repeats every 5 ms cannot
    // overwrite the first fire.
    firstAfter.compare_exchange_strong(unset, (dispatch::Clock::now() - started).count());
    fired.signal();
  });
  late->start();
  ASSERT_TRUE(fired.waitFor(30s));
  late->cancel();
  EXPECT_GE(dispatch::Duration(firstAfter.load()), 300ms) << "not at the 5 ms interval";

  dispatch::Semaphore early;
  auto soon = dispatch::Timer::make(queue, 1ms, 1h, [&] { early.signal(); });
  soon->start();
  EXPECT_TRUE(early.waitFor(30s)) << "the first fire does not wait for the hour's interval";
  soon->cancel();
}

}  // namespace
