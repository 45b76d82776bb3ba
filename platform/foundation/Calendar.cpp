/*
 * Converts between moments and wall-clock fields through an ICU calendar. Each conversion builds
 * its own calendar for the zone, so no ICU object is shared between calls.
 */
#include "foundation/Calendar.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cmath>
#include <memory>

namespace foundation {
namespace {

std::unique_ptr<icu::GregorianCalendar> icuCalendar(const TimeZone& zone) {
  UErrorCode status = U_ZERO_ERROR;
  auto* icuZone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone.identifier()));
  auto calendar = std::make_unique<icu::GregorianCalendar>(icuZone, status);  // takes the zone
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

}  // namespace

Calendar Calendar::current() { return Calendar(TimeZone::current()); }

DateComponents Calendar::dateComponents(Date date) const {
  auto calendar = icuCalendar(timeZone_);
  if (!calendar) return {};
  UErrorCode status = U_ZERO_ERROR;
  // Rounds down, not towards zero, so moments before 1970 fall in the right second: -0.5 becomes
  // -1, which is 23:59:59 in UTC.
  const double wholeSeconds = std::floor(date.timeIntervalSince1970());
  calendar->setTime(wholeSeconds * 1000.0, status);
  auto field = [&](UCalendarDateFields which) { return calendar->get(which, status); };
  // ICU counts months from 0. Its calls do nothing once status holds a failure, so one check after
  // the last field is enough.
  DateComponents components{field(UCAL_EXTENDED_YEAR), field(UCAL_MONTH) + 1, field(UCAL_DATE),
                            field(UCAL_HOUR_OF_DAY),   field(UCAL_MINUTE),    field(UCAL_SECOND)};
  if (U_FAILURE(status)) return {};
  return components;
}

std::optional<Date> Calendar::date(const DateComponents& components) const {
  const DateComponents& c = components;
  if (!c.year || !c.month || !c.day || !c.hour || !c.minute || !c.second) return std::nullopt;
  auto calendar = icuCalendar(timeZone_);
  if (!calendar) return std::nullopt;
  // A new ICU calendar holds the present moment; without this its milliseconds would stay in the
  // result.
  calendar->clear();
  calendar->set(UCAL_EXTENDED_YEAR, *c.year);
  calendar->set(UCAL_MONTH, *c.month - 1);
  // ICU calendars are lenient by default, so a field out of range rolls over: 31 April becomes 1
  // May.
  calendar->set(UCAL_DATE, *c.day);
  calendar->set(UCAL_HOUR_OF_DAY, *c.hour);
  calendar->set(UCAL_MINUTE, *c.minute);
  calendar->set(UCAL_SECOND, *c.second);
  UErrorCode status = U_ZERO_ERROR;
  const UDate milliseconds = calendar->getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return Date::fromTimeIntervalSince1970(milliseconds / 1000.0);
}

}  // namespace foundation
