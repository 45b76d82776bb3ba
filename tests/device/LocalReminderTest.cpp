// "LocalReminder" over the notification-centre stand-in: which calls are
// refused before any prompt, the four answers of the prompt, what a
// scheduled request holds, replacement and the pending limit, delivery, and
// the two cancels.
#include <atomic>
#include <string>
#include <vector>

#include "DeviceStoreFixture.h"

namespace vesk::testing {
namespace {

using foundation::DateComponents;
using usernotifications::UNCalendarNotificationTrigger;
using usernotifications::UNNotificationRequest;
using usernotifications::UNUserNotificationCenter;
using Call = systemstore::Call;

// The tests compare this with the recorded calls by equality, so the options and their order are
// both part of what is checked.
const Call kAuthorization{"requestAuthorization", {"alert", "sound", "badge"}};

// The two helpers that wait on the notification centre take a completion handler that writes to a
// local flag. Each waits for that flag before returning, so the handler does not outlive the
// variable it captured by reference.
class LocalReminderTest : public DeviceStoreTest {
 protected:
  // A request the app made without the module, due at `dueMs`.
  void addDirectly(const std::string& identifier, double dueMs) {
    // The flag is atomic because the completion handler sets it while waitFor polls it.
    std::atomic<bool> added{false};
    // Moments in this file are in milliseconds, while Date counts seconds, hence the division by
    // 1000.0.
    auto moment = foundation::Date::fromTimeIntervalSince1970(dueMs / 1000.0);
    // The identifier goes in exactly as given, without the "vesk_reminder_" prefix, and no check
    // is made that the moment lies ahead. That is how the tests get foreign and overdue requests
    // into the store.
    UNUserNotificationCenter::current().add({identifier,
                                             {"other", "", std::nullopt},
                                             UNCalendarNotificationTrigger::triggerWithDateMatchingComponents(
                                                 foundation::Calendar::current().dateComponents(moment), false)},
                                            [&](std::optional<foundation::Error> error) {
                                              EXPECT_FALSE(error.has_value()) << error->description;
                                              added = true;
                                            });
    // A failed ASSERT inside a helper returns from the helper only; the calling test carries on.
    ASSERT_TRUE(host_->waitFor([&] { return added.load(); }));
  }

  // The centre reads its lists, which delivers what is due.
  void readCentreLists() {
    // The result of the read is ignored. What matters is its side effect, so a test that moves the
    // clock must call this before it looks at the delivered list.
    std::atomic<bool> read{false};
    UNUserNotificationCenter::current().getPendingNotificationRequests([&](auto) { read = true; });
    ASSERT_TRUE(host_->waitFor([&] { return read.load(); }));
  }

  // Keeps the order of the calls and drops only the authorization requests, so an unexpected call
  // of some other kind would also show up when the result is compared.
  std::vector<Call> removals() {
    std::vector<Call> found;
    for (const Call& call : usernotifications::standin::calls()) {
      if (call.name != "requestAuthorization") found.push_back(call);
    }
    return found;
  }
};

// Both refusals answer false instead of rejecting, and they come before the user is asked
// anything. The lead time must be strictly more than 1000 ms: exactly 1000 is refused here, and
// 1001 is accepted in the next test.
TEST_F(LocalReminderTest, BlankIdsAndMomentsNotMoreThanASecondAheadAnswerFalseWithoutAPrompt) {
  struct Case {
    const char* id;
    double triggerAtMs;
  };
  // The first three rows have a good moment and a blank id, where U+3000, the ideographic space,
  // counts as blank too. The others have a good id and a bad moment. kEndOfDatesMs is itself out
  // of range, so the last accepted value is one millisecond earlier.
  const Case cases[] = {
      {" \n", kNowMs + 5000},   {"\u3000\t", kNowMs + 5000}, {"", kNowMs + 5000},
      {"a", kNowMs + 1000},     {"a", kNowMs - 5000},        {"a", kNaN},
      {"a", kInfinity},         {"a", -kInfinity},           {"a", kEndOfDatesMs},
      {"a", kEndOfDatesMs + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " at " + std::to_string(c.triggerAtMs));
    expectResolved(outcomeOf(schedule(c.id, c.triggerAtMs)), false);
  }
  // Settling first gives any late work the chance to reach the centre, so the empty lists below
  // mean that nothing was asked or added.
  host_->settle();
  EXPECT_TRUE(usernotifications::standin::calls().empty());
  EXPECT_EQ(usernotifications::standin::pendingPrompts(), 0u);
  EXPECT_TRUE(storedPending().empty());
}

TEST_F(LocalReminderTest, AMomentJustOverASecondAheadAsksWithAlertSoundAndBadgeAndSchedules) {
  auto promise = schedule("a", kNowMs + 1001);
  answerNotificationPrompt(true);
  expectResolved(outcomeOf(promise), true);
  // One entry is expected although a request was added as well: the recorder does not list
  // additions, so this checks the prompt alone.
  EXPECT_EQ(usernotifications::standin::calls(), std::vector<Call>{kAuthorization});
  EXPECT_EQ(storedPendingIdentifiers(), std::vector<std::string>{"vesk_reminder_a"});
  // The last moment with a calendar date is still taken.
  expectResolved(outcomeOf(schedule("last", kEndOfDatesMs - 1)), true);
}

// An error counts only together with a refusal. Refused without an error resolves false, and a
// granted answer schedules even if an error came along with it.
TEST_F(LocalReminderTest, TheFourAnswersOfThePrompt) {
  const foundation::Error refusal{"UNErrorDomain", 1, "Notifications are not allowed for this application"};
  struct Case {
    const char* name;
    bool granted;
    std::optional<foundation::Error> error;
    bool rejected;
    bool scheduled;
  };
  const Case cases[] = {
      {"refused with an error", false, refusal, true, false},
      {"refused without an error", false, std::nullopt, false, false},
      {"granted with an error", true, refusal, false, true},
      {"granted", true, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A grant lasts across calls within one container, so each case needs a new one to be prompted
    // again and to start with no pending request.
    useNewContainer();
    auto promise = schedule("a", kNowMs + 60000);
    answerNotificationPrompt(c.granted, c.error);
    auto outcome = outcomeOf(promise);
    if (c.rejected) {
      expectRejectedWithCode(outcome, "E_PERMISSION", refusal.description);
      // Compares the whole error, so the domain and code must reach JavaScript along with the
      // description.
      EXPECT_EQ(outcome.error, refusal);
    } else {
      expectResolved(outcome, c.scheduled);
    }
    EXPECT_EQ(storedPending().size(), c.scheduled ? 1u : 0u);
  }
}

// The lead time has to be checked again after the prompt, since the user may take any time to
// answer. A grant that comes too late resolves false.
TEST_F(LocalReminderTest, APromptThatOutlastsTheLeadTimeAddsNothing) {
  auto promise = schedule("a", kNowMs + 1001);
  // The clock may move only once the prompt is up. Moved earlier, it could make the first check
  // refuse the moment, and the second check would go untested.
  ASSERT_TRUE(host_->waitFor([] { return usernotifications::standin::pendingPrompts() == 1; }));
  // One millisecond is enough: 1001 ms of lead become 1000, which is no longer more than a second.
  foundation::standin::advanceClock(0.001);
  usernotifications::standin::answerPrompts(true);
  expectResolved(outcomeOf(promise), false);
  EXPECT_TRUE(storedPending().empty());
}

TEST_F(LocalReminderTest, TheRequestHoldsThePrefixedIdTheContentAndTheWallClockOfTheZone) {
  // 2026-07-01 10:15:30.900 UTC, a minute ahead of the clock.
  const double at = kNowMs + 60000;
  struct Case {
    const char* zone;
    DateComponents components;
  };
  // The moment is 10:16:30.900 UTC, and the components drop the fraction. Shanghai is eight hours
  // ahead, so the same moment reads 18:16:30 there.
  const Case cases[] = {
      {"UTC", {2026, 7, 1, 10, 16, 30}},
      {"Asia/Shanghai", {2026, 7, 1, 18, 16, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    useNewContainer();
    ASSERT_TRUE(foundation::standin::setCurrentTimeZone(c.zone));
    // The id is trimmed before the prefix is added, so "  abc\n" becomes "vesk_reminder_abc".
    // Title and body are not trimmed, as the second request shows.
    expectResolved(scheduleGranted("  abc\n", at, "", ""), true);
    expectResolved(scheduleGranted("Blank", at, "   ", " body\n"), true);
    auto pending = storedPending();
    ASSERT_EQ(pending.size(), 2u);
    // The list comes back sorted by identifier and not by time of adding: "B" has a lower byte
    // value than "a", so the request added second is first.
    const UNNotificationRequest& blank = pending[0];
    const UNNotificationRequest& plain = pending[1];
    EXPECT_EQ(plain.identifier, "vesk_reminder_abc");
    // Only an empty title gets the default text. A title of three spaces is not empty and stays as
    // it is.
    EXPECT_EQ(plain.content.title, "蔚珂消息提醒");
    EXPECT_EQ(plain.content.body, "");
    EXPECT_EQ(plain.content.sound, usernotifications::UNNotificationSound::defaultSound);
    EXPECT_EQ(plain.content.badge, std::nullopt);
    EXPECT_EQ(plain.content.categoryIdentifier, "");
    EXPECT_EQ(plain.trigger.dateComponents(), c.components);
    EXPECT_FALSE(plain.trigger.repeats());
    // The zone's wall clock names the moment again, to the whole second.
    EXPECT_EQ(plain.trigger.nextTriggerDate(), foundation::Date::fromTimeIntervalSince1970(std::floor(at / 1000)));
    EXPECT_EQ(blank.identifier, "vesk_reminder_Blank");
    EXPECT_EQ(blank.content.title, "   ");
    EXPECT_EQ(blank.content.body, " body\n");
  }
}

// Adding under an identifier that is already pending replaces the request and takes no new place
// under the limit of 64.
TEST_F(LocalReminderTest, ScheduledAgainTheReminderMovesAndTheLimitCountsOnlyNewIdentifiers) {
  expectResolved(scheduleGranted("a", kNowMs + 3600000), true);
  expectResolved(scheduleGranted("a", kNowMs + 7200000), true);
  auto pending = storedPending();
  ASSERT_EQ(pending.size(), 1u);
  // The clock stands at 10:15:30.9, so one hour ahead would give 11 and two hours give 12. The
  // second call therefore won.
  EXPECT_EQ(pending[0].trigger.dateComponents().hour, 12);

  // These 63 together with "a" fill the 64 places, so "n64" is the first one too many.
  for (int i = 1; i < 64; ++i) expectResolved(scheduleGranted("n" + std::to_string(i), kNowMs + 60000), true);
  auto surplus = outcomeOf(schedule("n64", kNowMs + 60000));
  expectRejectedWithCode(surplus, "E_REMINDER", "The notification centre already holds 64 pending requests.");
  ASSERT_TRUE(surplus.error.has_value());
  EXPECT_EQ(surplus.error->domain, "UNErrorDomain");
  // The same call that failed for a new identifier succeeds for "a" with the list full, because it
  // replaces an entry.
  expectResolved(outcomeOf(schedule("a", kNowMs + 60000)), true);
  EXPECT_EQ(storedPending().size(), 64u);
}

// An error from the centre passes through with its own code and text, under the module's code
// "E_REMINDER". Nothing stays pending.
TEST_F(LocalReminderTest, AFailingAddRejectsWithTheCentresError) {
  usernotifications::standin::failNextAdd({"UNErrorDomain", 105, "The notification has no trigger date."});
  auto outcome = scheduleGranted("a", kNowMs + 60000);
  expectRejectedWithCode(outcome, "E_REMINDER", "The notification has no trigger date.");
  EXPECT_EQ(outcome.error->code, 105);
  EXPECT_TRUE(storedPending().empty());
}

TEST_F(LocalReminderTest, ADueReminderIsDeliveredWhenTheCentreReadsItsLists) {
  expectResolved(scheduleGranted("soon", kNowMs + 5000), true);
  expectResolved(scheduleGranted("later", kNowMs + 60000), true);
  // The trigger has whole seconds, so "soon" falls due at 10:15:35.0 and not at 35.9. Four seconds
  // take the clock from 30.9 to 34.9, just short of it; two more reach 36.9.
  foundation::standin::advanceClock(4.0);
  readCentreLists();
  EXPECT_TRUE(storedDeliveredIdentifiers().empty());
  foundation::standin::advanceClock(2.0);
  readCentreLists();
  EXPECT_EQ(storedDeliveredIdentifiers(), std::vector<std::string>{"vesk_reminder_soon"});
  EXPECT_EQ(storedPendingIdentifiers(), std::vector<std::string>{"vesk_reminder_later"});
  auto delivered = usernotifications::standin::storedDeliveredNotifications();
  ASSERT_TRUE(delivered.ok());
  // The delivery carries the moment the trigger named, not the later moment at which the lists
  // were read.
  EXPECT_EQ(delivered.value()[0].date, foundation::Date::fromTimeIntervalSince1970(std::floor((kNowMs + 5000) / 1000)));
}

// A trigger that does not repeat and whose full date has passed has no next date. Such a request
// is not delivered late; it stays in the pending list, even an hour on.
TEST_F(LocalReminderTest, ARequestAddedAfterItsMomentIsNeverDelivered) {
  addDirectly("past", kNowMs - 60000);
  auto pending = storedPending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].trigger.nextTriggerDate(), std::nullopt);
  foundation::standin::advanceClock(3600);
  readCentreLists();
  EXPECT_TRUE(storedDeliveredIdentifiers().empty());
  EXPECT_EQ(storedPendingIdentifiers(), std::vector<std::string>{"past"});
}

// The setup puts module reminders in both lists, with foreign requests among the pending ones, so
// each cancel can be checked for what it removes and for what it must leave.
TEST_F(LocalReminderTest, CancelOneRemovesItsIdentifierFromBothListsAndCancelAllOnlyPendingPrefixedOnes) {
  expectResolved(scheduleGranted("gone", kNowMs + 5000), true);
  expectResolved(scheduleGranted("  abc\n", kNowMs + 60000), true);
  expectResolved(scheduleGranted("kept", kNowMs + 5000), true);
  expectResolved(scheduleGranted("b", kNowMs + 60000), true);
  // Identifiers a pattern match would take for the module's own.
  for (const char* foreign : {"VESK_REMINDER_x", "vesk%reminder_y", "veskXreminderXz", "other"}) {
    // In an SQL LIKE pattern "_" stands for any one character, so "vesk_reminder_%" would also
    // match "vesk%reminder_y" and "veskXreminderXz". Where LIKE ignores case, it would match the
    // upper-case one as well.
    addDirectly(foreign, kNowMs + 60000);
  }
  // Ten seconds pass the two reminders due after five and leave those due after sixty pending.
  foundation::standin::advanceClock(10);
  readCentreLists();
  ASSERT_EQ(storedDeliveredIdentifiers(), (std::vector<std::string>{"vesk_reminder_gone", "vesk_reminder_kept"}));
  // Clears the recorded calls so that removals() starts with the cancels below. The stored lists
  // survive this, and the next assertions rely on it.
  usernotifications::standin::reset();

  expectResolved(outcomeOf(host_->call("LocalReminder", "cancelReminder", {" abc "})), true);
  expectResolved(outcomeOf(host_->call("LocalReminder", "cancelReminder", {"gone"})), true);
  // Unlike scheduling, cancelling does not refuse an empty id. It asks for the removal of the bare
  // prefix, which is compared as a whole identifier and so matches none of the reminders.
  expectResolved(outcomeOf(host_->call("LocalReminder", "cancelReminder", {""})), true);
  EXPECT_EQ(storedDeliveredIdentifiers(), std::vector<std::string>{"vesk_reminder_kept"});
  // Sorted by byte value: "V", then "o", then "v". Within "vesk", "%" comes before "X" and "X"
  // before "_".
  EXPECT_EQ(storedPendingIdentifiers(), (std::vector<std::string>{"VESK_REMINDER_x", "other", "vesk%reminder_y",
                                                                  "veskXreminderXz", "vesk_reminder_b"}));

  expectResolved(outcomeOf(host_->call("LocalReminder", "cancelAllReminders")), true);
  EXPECT_EQ(storedPendingIdentifiers(),
            (std::vector<std::string>{"VESK_REMINDER_x", "other", "vesk%reminder_y", "veskXreminderXz"}));
  EXPECT_EQ(storedDeliveredIdentifiers(), std::vector<std::string>{"vesk_reminder_kept"});
  // Cancelling one id makes two calls, pending first and then delivered. Cancelling all makes a
  // single call that names the identifiers found pending, which is why "vesk_reminder_kept"
  // remains delivered.
  const std::vector<Call> expected = {
      {"removePendingNotificationRequests", {"vesk_reminder_abc"}},
      {"removeDeliveredNotifications", {"vesk_reminder_abc"}},
      {"removePendingNotificationRequests", {"vesk_reminder_gone"}},
      {"removeDeliveredNotifications", {"vesk_reminder_gone"}},
      {"removePendingNotificationRequests", {"vesk_reminder_"}},
      {"removeDeliveredNotifications", {"vesk_reminder_"}},
      {"removePendingNotificationRequests", {"vesk_reminder_b"}},
  };
  EXPECT_EQ(removals(), expected);

  // With nothing of the module's left, cancelling all removes nothing.
  expectResolved(outcomeOf(host_->call("LocalReminder", "cancelAllReminders")), true);
  // The list is unchanged: with no identifier to remove, the centre is not called at all, not even
  // with an empty list.
  EXPECT_EQ(removals(), expected);
}

TEST_F(LocalReminderTest, TextFromJavaScriptIsStoredAsItIsAndNeverReadAsSql) {
  // The text has a quote, a statement end, a comment mark, both LIKE wildcards and a zero byte, so
  // it would show up splicing into SQL as well as cutting at the zero.
  const char raw[] = "x'); DROP TABLE pending;-- %_\0end";
  // The length is given because a string built from the pointer alone would stop at the zero byte
  // and lose "end". The subtraction drops only the terminator that the compiler adds.
  const std::string hostile(raw, sizeof raw - 1);
  expectResolved(scheduleGranted(hostile, kNowMs + 60000, hostile, hostile), true);
  // Differs from the prefix only in its last character, "X" in place of "_", and must survive the
  // cancel.
  addDirectly("vesk_reminderX%", kNowMs + 60000);
  auto pending = storedPending();
  ASSERT_EQ(pending.size(), 2u);
  // The foreign request is at index 0, because "X" sorts before "_".
  EXPECT_EQ(pending[1].identifier, "vesk_reminder_" + hostile);
  EXPECT_EQ(pending[1].content.title, hostile);
  EXPECT_EQ(pending[1].content.body, hostile);
  expectResolved(outcomeOf(host_->call("LocalReminder", "cancelAllReminders")), true);
  EXPECT_EQ(storedPendingIdentifiers(), std::vector<std::string>{"vesk_reminderX%"});
}

}  // namespace
}  // namespace vesk::testing
