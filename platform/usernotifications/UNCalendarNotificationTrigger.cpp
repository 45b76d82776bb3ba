/*
 * Works out a trigger's next moment afresh on each call, so a changed time zone counts at once,
 * and rebuilds stored triggers with the lapsed flag that the public factory leaves false.
 */
#include "usernotifications/UNNotificationRequest.h"

namespace usernotifications {

std::optional<foundation::Date> UNCalendarNotificationTrigger::nextTriggerDate() const {
  if (lapsed_) return std::nullopt;
  auto date = foundation::Calendar::current().date(components_);
  if (!date || *date <= foundation::Date::now()) return std::nullopt;
  return date;
}

namespace detail {

UNCalendarNotificationTrigger storedTrigger(foundation::DateComponents components, bool repeats, bool lapsed) {
  UNCalendarNotificationTrigger trigger(std::move(components), repeats);
  trigger.lapsed_ = lapsed;
  return trigger;
}

}  // namespace detail
}  // namespace usernotifications
