// "CalendarExport" over the event-store stand-in: the argument checks before
// any access request, the access call by system version, refusals, the
// event's fields and end rule, the save failures, and a module gone while
// the prompt waits.
#include <string>
#include <vector>

#include "DeviceStoreFixture.h"

namespace vesk::testing {
namespace {

using eventkit::EKEvent;
using foundation::Date;
using Call = systemstore::Call;

constexpr double kStartMs = 1782900930900.0;  // 2026-07-01 10:15:30.900 UTC
constexpr double kHourMs = 3600000.0;

Date dateOf(double ms) { return Date::fromTimeIntervalSince1970(ms / 1000.0); }

class CalendarExportTest : public DeviceStoreTest {
 protected:
  // Inserts with access already given (asked and granted the first time).
  jshost::PromiseOutcome insertGranted(const std::string& title, double startMs, double endMs,
                                       const std::string& location = "", const std::string& description = "",
                                       bool allDay = false) {
    auto promise = insert(title, startMs, endMs, location, description, allDay);
    if (!granted_) {
      answerCalendarPrompt(true);
      granted_ = true;
    }
    return outcomeOf(promise);
  }

  EKEvent onlyEvent() {
    auto events = storedEvents();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? EKEvent{} : events.front();
  }

  bool granted_ = false;
};

TEST_F(CalendarExportTest, ABlankTitleOrAStartThatIsNoMomentRejectsBeforeAnyAccessRequest) {
  struct Case {
    const char* title;
    double startMs;
  };
  const Case cases[] = {
      {"  ", kStartMs}, {"\u3000\n", kStartMs}, {"", kStartMs},       {"a", 0}, {"a", -1}, {"a", kNaN},
      {"a", kInfinity}, {"a", -kInfinity},      {"a", kEndOfDatesMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " at " + std::to_string(c.startMs));
    auto outcome = outcomeOf(insert(c.title, c.startMs, c.startMs + kHourMs));
    expectRejectedWithCode(outcome, "E_PARAM", "日历事件标题或开始时间无效");
    EXPECT_FALSE(outcome.error.has_value());
  }
  host_->settle();
  EXPECT_TRUE(eventkit::standin::calls().empty());
  EXPECT_EQ(eventkit::standin::pendingPrompts(), 0u);
}

TEST_F(CalendarExportTest, AnEndThatIsNotLaterGivesOneHourAndALaterOneIsKept) {
  struct Case {
    double endMs;
    double expectedEndMs;
  };
  const Case cases[] = {
      {kStartMs, kStartMs + kHourMs},   {kStartMs - 1, kStartMs + kHourMs},
      {0, kStartMs + kHourMs},          {kNaN, kStartMs + kHourMs},
      {kInfinity, kStartMs + kHourMs},  {kEndOfDatesMs, kStartMs + kHourMs},
      {kStartMs + 0.5, kStartMs + 0.5}, {kStartMs + 86400000, kStartMs + 86400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endMs);
    useNewContainer();
    granted_ = false;
    expectResolved(insertGranted("a", kStartMs, c.endMs), true);
    EKEvent event = onlyEvent();
    EXPECT_EQ(event.startDate, dateOf(kStartMs));
    EXPECT_EQ(event.endDate, dateOf(c.expectedEndMs));
  }
}

TEST_F(CalendarExportTest, TheEventHoldsTheTrimmedTitleAndLocationAndNotesOnlyWhenNotBlank) {
  expectResolved(insertGranted(" Live \n", kStartMs, kStartMs + 2 * kHourMs, " Hall A ", "\u3000 "), true);
  expectResolved(insertGranted("Second", kStartMs, kStartMs + kHourMs, "  ", " bring a ticket\n", true), true);
  auto events = storedEvents();
  ASSERT_EQ(events.size(), 2u);
  const EKEvent& first = events[0];
  EXPECT_EQ(first.title, "Live");
  EXPECT_EQ(first.location, " Hall A ");
  EXPECT_EQ(first.notes, std::nullopt);
  EXPECT_FALSE(first.allDay);
  EXPECT_EQ(first.calendar->title, "Calendar");
  EXPECT_FALSE(first.eventIdentifier.empty());
  const EKEvent& second = events[1];
  EXPECT_EQ(second.location, std::nullopt);
  EXPECT_EQ(second.notes, " bring a ticket\n");
  // The all-day flag moves neither date.
  EXPECT_TRUE(second.allDay);
  EXPECT_EQ(second.startDate, dateOf(kStartMs));
  EXPECT_EQ(second.endDate, dateOf(kStartMs + kHourMs));
  EXPECT_NE(first.eventIdentifier, second.eventIdentifier);
}

TEST_F(CalendarExportTest, SystemsBefore17AskForTheEventTypeAndLaterOnesForWriteOnlyAccess) {
  struct Case {
    foundation::OperatingSystemVersion version;
    Call call;
  };
  const Case cases[] = {
      {{16, 7, 9}, {"requestAccessToEntityType", {"event"}}},
      {{17, 0, 0}, {"requestWriteOnlyAccessToEvents", {}}},
      {{26, 0, 0}, {"requestWriteOnlyAccessToEvents", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.majorVersion);
    useNewContainer();
    granted_ = false;
    foundation::standin::setOperatingSystemVersion(c.version);
    expectResolved(insertGranted("a", kStartMs, 0), true);
    EXPECT_EQ(eventkit::standin::calls(), std::vector<Call>{c.call});
  }
}

TEST_F(CalendarExportTest, ARefusalRejectsWithTheErrorsDescriptionOrTheFallbackText) {
  const foundation::Error denial{"EKErrorDomain", 29, "Calendar access was denied."};
  struct Case {
    std::optional<foundation::Error> error;
    const char* message;
  };
  const Case cases[] = {{denial, "Calendar access was denied."}, {std::nullopt, "未获得系统日历写入权限"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    useNewContainer();
    auto promise = insert("a", kStartMs, 0);
    answerCalendarPrompt(false, c.error);
    auto outcome = outcomeOf(promise);
    expectRejectedWithCode(outcome, "E_PERMISSION", c.message);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_TRUE(storedEvents().empty());
  }
  // The refusal is remembered: no second prompt.
  expectRejectedWithCode(outcomeOf(insert("a", kStartMs, 0)), "E_PERMISSION", "未获得系统日历写入权限");
}

TEST_F(CalendarExportTest, WithoutADefaultCalendarOrWhenTheSaveFailsTheCallRejectsWithTheStoresError) {
  expectResolved(insertGranted("a", kStartMs, 0), true);
  eventkit::standin::failNextSave({"EKErrorDomain", 4, "The start date must be before the end date."});
  auto failed = outcomeOf(insert("b", kStartMs, 0));
  expectRejectedWithCode(failed, "E_CALENDAR", "The start date must be before the end date.");
  EXPECT_EQ(failed.error->code, 4);

  ASSERT_TRUE(eventkit::standin::removeDefaultCalendar());
  auto homeless = outcomeOf(insert("c", kStartMs, 0));
  expectRejectedWithCode(homeless, "E_CALENDAR", "No calendar has been set.");
  EXPECT_EQ(homeless.error, (foundation::Error{"EKErrorDomain", 1, "No calendar has been set."}));
  EXPECT_EQ(storedEvents().size(), 1u);
}

TEST_F(CalendarExportTest, AModuleGoneBeforeTheAccessAnswerRejectsCancelled) {
  auto promise = insert("a", kStartMs, 0);
  ASSERT_TRUE(host_->waitFor([] { return eventkit::standin::pendingPrompts() == 1; }));
  host_.reset();
  eventkit::standin::answerPrompts(true);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return promise->settled(); }, std::chrono::seconds(10)));
  expectRejectedWithCode(*promise->outcome(), "E_CANCELLED", "模块已销毁");
  EXPECT_FALSE(promise->outcome()->error.has_value());
  EXPECT_TRUE(storedEvents().empty());
}

}  // namespace
}  // namespace vesk::testing
