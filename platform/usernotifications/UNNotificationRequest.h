// Stand-in for the UserNotifications request types: a notification's
// content, its calendar trigger, the request that joins them under an
// identifier, and a delivered notification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Calendar.h"
#include "foundation/Date.h"

namespace usernotifications {

inline constexpr const char* UNErrorDomain = "UNErrorDomain";

enum class UNNotificationSound { defaultSound };

struct UNNotificationContent {
  std::string title;
  std::string body;
  std::optional<UNNotificationSound> sound;
  std::optional<std::int64_t> badge;
  std::string categoryIdentifier;

  bool operator==(const UNNotificationContent&) const = default;
};

class UNCalendarNotificationTrigger;
namespace detail {
UNCalendarNotificationTrigger storedTrigger(foundation::DateComponents components, bool repeats, bool lapsed);
}

// Fires when the wall clock of the device's current time zone shows the
// components.
class UNCalendarNotificationTrigger {
 public:
  static UNCalendarNotificationTrigger triggerWithDateMatchingComponents(foundation::DateComponents components,
                                                                         bool repeats) {
    return UNCalendarNotificationTrigger(std::move(components), repeats);
  }

  const foundation::DateComponents& dateComponents() const { return components_; }
  bool repeats() const { return repeats_; }
  // The moment it fires next, by the Foundation clock in the current time
  // zone; nothing once that moment has come, and nothing ever for a trigger
  // that was added after its moment.
  std::optional<foundation::Date> nextTriggerDate() const;

  bool operator==(const UNCalendarNotificationTrigger&) const = default;

 private:
  friend UNCalendarNotificationTrigger detail::storedTrigger(foundation::DateComponents, bool, bool);
  UNCalendarNotificationTrigger(foundation::DateComponents components, bool repeats)
      : components_(std::move(components)), repeats_(repeats) {}

  foundation::DateComponents components_;
  bool repeats_ = false;
  bool lapsed_ = false;
};

struct UNNotificationRequest {
  std::string identifier;
  UNNotificationContent content;
  UNCalendarNotificationTrigger trigger;

  bool operator==(const UNNotificationRequest&) const = default;
};

struct UNNotification {
  foundation::Date date;
  UNNotificationRequest request;

  bool operator==(const UNNotification&) const = default;
};

}  // namespace usernotifications
