// Stand-in for the EventKit event types: calendars, events and the span of
// a save.
#pragma once

#include <optional>
#include <string>

#include "foundation/Date.h"

namespace eventkit {

inline constexpr const char* EKErrorDomain = "EKErrorDomain";
inline constexpr std::int64_t EKErrorNoCalendar = 1;

enum class EKEntityType { event, reminder };
enum class EKSpan { thisEvent, futureEvents };

struct EKCalendar {
  std::string calendarIdentifier;
  std::string title;

  bool operator==(const EKCalendar&) const = default;
};

struct EKEvent {
  std::string eventIdentifier;  // given by the first save
  std::string title;
  foundation::Date startDate;
  foundation::Date endDate;
  bool allDay = false;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<EKCalendar> calendar;

  bool operator==(const EKEvent&) const = default;
};

}  // namespace eventkit
