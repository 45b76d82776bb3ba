// Foundation's wall clock, time zones and calendar over ICU, and the system
// version.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/Calendar.h"
#include "foundation/FoundationStandIn.h"
#include "foundation/ProcessInfo.h"

namespace {

using foundation::Calendar;
using foundation::Date;
using foundation::DateComponents;
using foundation::TimeZone;

// Dereferences the lookup without checking it, so callers must pass identifiers the zone data
// knows.
Calendar in(const char* zone) { return Calendar(*TimeZone::withIdentifier(zone)); }

// Each row is checked in both directions: instant to components, then components back to an
// instant.
TEST(Calendar, ComponentsAreTheZonesWallClockWithTheFractionDropped) {
  struct Case {
    const char* zone;
    double seconds;
    DateComponents components;
  };
  // 1782900930.9 is 10:15:30 UTC, so Shanghai at +8 reads 18 and New York at -4 reads 6. The -0.5
  // row needs flooring: truncating toward zero would give 1970-01-01 00:00:00 instead of 23:59:59
  // the day before.
  const Case cases[] = {
      {"UTC", 1782900930.9, {2026, 7, 1, 10, 15, 30}},
      {"Asia/Shanghai", 1782900930.9, {2026, 7, 1, 18, 15, 30}},
      {"America/New_York", 1782900930.9, {2026, 7, 1, 6, 15, 30}},   // summer time
      {"America/New_York", 1767225600.0, {2025, 12, 31, 19, 0, 0}},  // winter time
      {"UTC", -0.5, {1969, 12, 31, 23, 59, 59}},
      {"UTC", 253402300799.999, {9999, 12, 31, 23, 59, 59}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.seconds));
    const Calendar calendar = in(c.zone);
    EXPECT_EQ(calendar.dateComponents(Date::fromTimeIntervalSince1970(c.seconds)), c.components);
    // Components carry no fraction, so the way back lands on the floored second: -0.5 returns as
    // -1.
    EXPECT_EQ(calendar.date(c.components), Date::fromTimeIntervalSince1970(std::floor(c.seconds)));
  }
  // A missing field gives no date; it is not read as zero.
  EXPECT_EQ(in("UTC").date({2026, 7, 1, 10, 15, std::nullopt}), std::nullopt);
}

TEST(Calendar, TheCurrentZoneIsSetByName) {
  // An unknown name is refused with false, and the test goes on to set a valid one.
  EXPECT_FALSE(foundation::standin::setCurrentTimeZone("Mars/Olympus_Mons"));
  ASSERT_TRUE(foundation::standin::setCurrentTimeZone("Asia/Shanghai"));
  EXPECT_EQ(TimeZone::current().identifier(), "Asia/Shanghai");
  // The epoch is midnight UTC, hence hour 8 in Shanghai.
  EXPECT_EQ(Calendar::current().dateComponents(Date::fromTimeIntervalSince1970(0)).hour, 8);
  ASSERT_TRUE(foundation::standin::setCurrentTimeZone(""));
  EXPECT_NE(TimeZone::current().identifier(), "Asia/Shanghai");
}

TEST(Clock, APinnedClockMovesOnlyWhenAdvanced) {
  const Date pinned = Date::fromTimeIntervalSince1970(1782900930.9);
  foundation::standin::pinClock(pinned);
  EXPECT_EQ(Date::now(), pinned);
  foundation::standin::advanceClock(1.5);
  EXPECT_DOUBLE_EQ(Date::now().timeIntervalSince1970(), 1782900932.4);
  // The pin outlives a single call, so it must be lifted before comparing with the system clock,
  // and before later tests read the time.
  foundation::standin::unpinClock();
  EXPECT_LT(std::abs(Date::now().timeIntervalSince1970() -
                     std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()),
            60.0);
}

TEST(ProcessInfo, TheSystemIs26UnlessATestSaysOtherwise) {
  // A reference to the shared object, so the version set and reset below shows through it without
  // fetching it again.
  auto& info = foundation::ProcessInfo::processInfo();
  EXPECT_TRUE(info.isOperatingSystemAtLeast({26, 0, 0}));
  // The patch number counts too: 26.0.0 is below 26.0.1.
  EXPECT_FALSE(info.isOperatingSystemAtLeast({26, 0, 1}));
  foundation::standin::setOperatingSystemVersion({16, 7, 9});
  EXPECT_TRUE(info.isOperatingSystemAtLeast({16, 7, 0}));
  EXPECT_FALSE(info.isOperatingSystemAtLeast({17, 0, 0}));
  foundation::standin::resetOperatingSystemVersion();
  EXPECT_EQ(info.operatingSystemVersion(), (foundation::OperatingSystemVersion{26, 0, 0}));
}

}  // namespace
