/*
 * Schedules, cancels and sweeps notifications by asking the notification centre to do the work.
 * Scheduling and cancelling build the identifier in the same way, so the id given when a reminder
 * was set finds it again. Scheduling passes through three stages, the input check, the permission
 * answer and the centre's reply, and the promise settles at whichever stage ends the run. A result
 * of false means the reminder was turned down without an error, while a rejection passes on an
 * error from the centre.
 */
#include "device/LocalReminderModule.h"

#include <cmath>
#include <utility>
#include <vector>

#include "foundation/Calendar.h"
#include "foundation/Date.h"
#include "foundation/Text.h"
#include "jshost/Registry.h"
#include "usernotifications/UNUserNotificationCenter.h"

namespace vesk::device {
namespace {

using usernotifications::UNUserNotificationCenter;

constexpr std::string_view kIdentifierPrefix = "vesk_reminder_";
constexpr const char* kDefaultTitle = "蔚珂消息提醒";
// 10000-01-01 00:00 UTC: no calendar date exists from here on.
constexpr double kEndOfDatesMs = 253402300800000.0;

// Trimming comes before the prefix, so " 42 " and "42" both give "vesk_reminder_42" and name the
// same reminder.
std::string identifierFor(const std::string& id) {
  return std::string(kIdentifierPrefix) + foundation::trimWhitespaceAndNewlines(id);
}

// More than one second ahead of the clock. Infinite moments and those past
// the last calendar date never are; NaN fails every comparison.
bool isFarEnoughAhead(double triggerAtMs) {
  // The negated form turns NaN away here, where a plain ">=" test would let it through to the next
  // line.
  if (!(triggerAtMs < kEndOfDatesMs)) return false;
  // Both sides are in seconds. With the clock at 1000.0, a trigger of 1001000 ms is exactly 1.0
  // ahead and refused, while 1001500 ms is 1.5 ahead and accepted.
  return triggerAtMs / 1000.0 - foundation::Date::now().timeIntervalSince1970() > 1.0;
}

usernotifications::UNNotificationRequest reminderRequest(const std::string& identifier, double triggerAtMs,
                                                         const std::string& title, const std::string& body) {
  // The trigger matches calendar fields rather than a time span, so the moment is first split into
  // fields of the current calendar. The false passed to the trigger makes it fire once instead of
  // repeating.
  const auto moment = foundation::Date::fromTimeIntervalSince1970(triggerAtMs / 1000.0);
  return {
      identifier,
      {title.empty() ? kDefaultTitle : title, body, usernotifications::UNNotificationSound::defaultSound},
      usernotifications::UNCalendarNotificationTrigger::triggerWithDateMatchingComponents(
          foundation::Calendar::current().dateComponents(moment), false),
  };
}

}  // namespace

void LocalReminderModule::scheduleReminder(const std::string& id, double triggerAtMs, const std::string& title,
                                           const std::string& body, jshost::PromiseResolve resolve,
                                           jshost::PromiseReject reject) {
  // Checked before permission is requested, so a blank id or a moment too near never brings up the
  // system prompt.
  if (foundation::trimWhitespaceAndNewlines(id).empty() || !isFarEnoughAhead(triggerAtMs)) {
    resolve(false);
    return;
  }
  constexpr auto kOptions = usernotifications::UNAuthorizationOptionAlert |
                            usernotifications::UNAuthorizationOptionSound |
                            usernotifications::UNAuthorizationOptionBadge;
  // The answer can arrive after this method has returned, so the callback holds its own copies of
  // the texts and promise functions and needs nothing from the module object.
  UNUserNotificationCenter::current().requestAuthorization(
      kOptions, [identifier = identifierFor(id), triggerAtMs, title, body, resolve, reject](
                    bool granted, std::optional<foundation::Error> error) {
        if (!granted) {
          // A refusal by the user comes without an error and is an ordinary false. Only a failed
          // request rejects.
          if (error) {
            reject("E_PERMISSION", error->description, error);
          } else {
            resolve(false);
          }
          return;
        }
        // The prompt may have outlasted the lead time; a reminder in the past would never fire.
        if (!isFarEnoughAhead(triggerAtMs)) {
          resolve(false);
          return;
        }
        // The centre replaces a pending request that has the same identifier, so scheduling an id
        // again moves its reminder instead of adding a second one.
        UNUserNotificationCenter::current().add(reminderRequest(identifier, triggerAtMs, title, body),
                                                [resolve, reject](std::optional<foundation::Error> failure) {
                                                  if (failure) {
                                                    reject("E_REMINDER", failure->description, failure);
                                                  } else {
                                                    resolve(true);
                                                  }
                                                });
      });
}

// Covers a reminder that is still waiting as well as one already shown. It resolves true even if
// the id matches nothing.
void LocalReminderModule::cancelReminder(const std::string& id, jshost::PromiseResolve resolve, jshost::PromiseReject) {
  const std::vector<std::string> identifiers{identifierFor(id)};
  auto& center = UNUserNotificationCenter::current();
  center.removePendingNotificationRequests(identifiers);
  center.removeDeliveredNotifications(identifiers);
  resolve(true);
}

void LocalReminderModule::cancelAllReminders(jshost::PromiseResolve resolve, jshost::PromiseReject) {
  // The list arrives through a callback and holds pending requests only, so reminders already
  // delivered stay on display.
  UNUserNotificationCenter::current().getPendingNotificationRequests(
      [resolve](std::vector<usernotifications::UNNotificationRequest> requests) {
        std::vector<std::string> ours;
        for (const auto& request : requests) {
          // Byte for byte: a pattern match would ignore case and read "_" as any character.
          if (request.identifier.starts_with(kIdentifierPrefix)) ours.push_back(request.identifier);
        }
        if (!ours.empty()) UNUserNotificationCenter::current().removePendingNotificationRequests(ours);
        resolve(true);
      });
}

namespace {

const jshost::Binder kBinding{{
    .className = "LocalReminderModule",
    .create = [] { return std::make_shared<LocalReminderModule>(); },
    .methods =
        {
            jshost::method("scheduleReminder:triggerAtMs:title:body:resolver:rejecter:",
                           &LocalReminderModule::scheduleReminder),
            jshost::method("cancelReminder:resolver:rejecter:", &LocalReminderModule::cancelReminder),
            jshost::method("cancelAllReminders:rejecter:", &LocalReminderModule::cancelAllReminders),
        },
}};

}  // namespace
}  // namespace vesk::device
