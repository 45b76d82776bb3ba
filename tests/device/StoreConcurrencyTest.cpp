// The app schedules and inserts through the bridge while a second centre and
// a second event store, made by the test, write the same files from other
// threads: every call answers true, every row is there once, and no call
// meets a busy database.
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DeviceStoreFixture.h"
#include "eventkit/EKEventStore.h"

namespace vesk::testing {
namespace {

constexpr int kRemindersEach = 30;  // both writers together stay within the 64 pending requests
constexpr int kEventsEach = 60;

class StoreConcurrencyTest : public DeviceStoreTest {
 protected:
  // The answer is set once the base fixture is up, and it lets the first schedule and the first
  // insert pass their permission prompts without the test answering them.
  void SetUp() override {
    DeviceStoreTest::SetUp();
    foundation::standin::setPermissionPromptAnswer(foundation::standin::PromptAnswer::grant);
  }
  void TearDown() override {
    foundation::standin::setPermissionPromptAnswer(foundation::standin::PromptAnswer::none);
    DeviceStoreTest::TearDown();
  }
};

TEST_F(StoreConcurrencyTest, TheModulesAndAnotherWriterShareTheFilesWithoutLosingOrDoublingARow) {
  // Atomic because both writer threads and the completion handlers add to it.
  std::atomic<int> otherFailures{0};
  std::thread otherCentre([&] {
    auto centre = usernotifications::UNUserNotificationCenter::makeAnother();
    std::atomic<int> answered{0};
    for (int i = 0; i < kRemindersEach; ++i) {
      // These identifiers start with "other_", while the bridge stores its own under
      // "vesk_reminder_", so the two writers never replace each other's rows. The loop index is
      // the trigger's seconds field, 0 to 29.
      centre->add({"other_" + std::to_string(i),
                   {"other", "", std::nullopt},
                   usernotifications::UNCalendarNotificationTrigger::triggerWithDateMatchingComponents(
                       {2027, 1, 1, 0, 0, i}, false)},
                  [&](std::optional<foundation::Error> error) {
                    if (error) ++otherFailures;
                    // The handler holds a reference to this counter, so the thread spins until all
                    // 30 handlers have run before the counter goes out of scope.
                    ++answered;
                  });
    }
    while (answered.load() < kRemindersEach) std::this_thread::yield();
  });
  std::thread otherStore([&] {
    eventkit::EKEventStore store;
    for (int i = 0; i < kEventsEach; ++i) {
      eventkit::EKEvent event;
      event.title = "other " + std::to_string(i);
      event.startDate = foundation::Date::fromTimeIntervalSince1970(kNowMs / 1000);
      event.endDate = event.startDate;
      event.calendar = store.defaultCalendarForNewEvents();
      // saveEvent's result tests true when the save failed.
      if (store.saveEvent(event, eventkit::EKSpan::thisEvent)) ++otherFailures;
    }
  });

  std::vector<std::shared_ptr<PendingPromise>> calls;
  for (int i = 0; i < kRemindersEach; ++i) calls.push_back(schedule("r" + std::to_string(i), kNowMs + 60000));
  for (int i = 0; i < kEventsEach; ++i) calls.push_back(insert("mine " + std::to_string(i), kNowMs, 0));
  // EXPECT and not ASSERT: an early return here would destroy two joinable threads, and that ends
  // the process.
  EXPECT_TRUE(
      host_->waitFor([&] { return std::all_of(calls.begin(), calls.end(), [](auto& c) { return c->settled(); }); },
                     std::chrono::seconds(60)));
  otherCentre.join();
  otherStore.join();

  for (const auto& call : calls) expectResolved(*call->outcome(), true);
  EXPECT_EQ(otherFailures.load(), 0);
  auto identifiers = storedPendingIdentifiers();
  // The two checks catch different faults: a lost row brings the size below 60, and a doubled one
  // leaves fewer distinct identifiers than rows.
  EXPECT_EQ(identifiers.size(), 2u * kRemindersEach);
  EXPECT_EQ(std::set(identifiers.begin(), identifiers.end()).size(), 2u * kRemindersEach);
  // A multiset keeps equal titles, so its size is the number of rows, 120. The set made from it
  // below drops repeats and must still hold 120.
  std::multiset<std::string> titles;
  for (const auto& event : storedEvents()) titles.insert(event.title);
  EXPECT_EQ(titles.size(), 2u * kEventsEach);
  EXPECT_EQ(std::set(titles.begin(), titles.end()).size(), 2u * kEventsEach);
}

TEST_F(StoreConcurrencyTest, StoreObjectsOpeningANewFileAtOnceAllFindTheStore) {
  for (int round = 0; round < 20; ++round) {
    // A new container in each round means the four threads race to create the file, not just to
    // open it.
    useNewContainer();
    std::atomic<int> withoutCalendar{0};
    std::vector<std::thread> openers;
    for (int i = 0; i < 4; ++i) {
      openers.emplace_back([&] {
        eventkit::EKEventStore store;
        if (!store.defaultCalendarForNewEvents()) ++withoutCalendar;
      });
    }
    for (auto& opener : openers) opener.join();
    EXPECT_EQ(withoutCalendar.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace vesk::testing
