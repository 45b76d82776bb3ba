// Stand-in for Foundation's calendar: the Gregorian calendar in a time zone,
// over ICU. ICU is used instead of localtime_r under a changed TZ, which is
// not safe while other threads run.
#pragma once

#include <optional>

#include "foundation/Date.h"
#include "foundation/TimeZone.h"

namespace foundation {

// Wall-clock fields; they name no time zone of their own.
struct DateComponents {
  std::optional<int> year;
  std::optional<int> month;
  std::optional<int> day;
  std::optional<int> hour;
  std::optional<int> minute;
  std::optional<int> second;

  bool operator==(const DateComponents&) const = default;
};

class Calendar {
 public:
  // The Gregorian calendar in the current time zone of the moment of the call.
  static Calendar current();
  explicit Calendar(TimeZone timeZone) : timeZone_(std::move(timeZone)) {}

  const TimeZone& timeZone() const { return timeZone_; }
  // Year to second of the moment in this calendar's zone; the fraction of
  // the second is dropped.
  DateComponents dateComponents(Date date) const;
  // The moment those fields name in this calendar's zone; nothing when a
  // field is missing.
  std::optional<Date> date(const DateComponents& components) const;

 private:
  TimeZone timeZone_;
};

}  // namespace foundation
