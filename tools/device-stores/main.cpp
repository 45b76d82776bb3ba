// vesk-device-stores ROOT
//
// Prints what the phone's notification centre and calendar hold for the app
// container at ROOT: its pending and delivered notifications and its events,
// read back from the store files. Ends with 1 when a store cannot be read,
// 2 on wrong use.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "eventkit/EventKitStandIn.h"
#include "foundation/Calendar.h"
#include "foundation/FoundationStandIn.h"
#include "usernotifications/UserNotificationsStandIn.h"

namespace {

// Points the store readers at one container folder, then prints the notifications and the calendar
// events as text, one line per entry. Stored text passes through JSON quoting, which keeps line
// breaks escaped and replaces invalid UTF-8 instead of throwing. Moments are printed in UTC, while
// a pending notification's trigger is printed as plain clock fields. Each print function reports
// its own read failure on standard error, and main turns the two results into the exit code.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps a missing text apart from an empty one: the first prints (none), the second a pair of
// quotes.
std::string optionalText(const std::optional<std::string>& text) { return text ? quoted(*text) : "(none)"; }

std::string twoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// "2026-07-01 18:15:30": wall-clock fields, which name no zone.
std::string wallClock(const foundation::DateComponents& c) {
  // One missing field gives up the whole date, since the optionals are dereferenced below without
  // another check.
  if (!c.year || !c.month || !c.day || !c.hour || !c.minute || !c.second) return "(incomplete date)";
  return std::to_string(*c.year) + "-" + twoDigits(*c.month) + "-" + twoDigits(*c.day) + " " + twoDigits(*c.hour) +
         ":" + twoDigits(*c.minute) + ":" + twoDigits(*c.second);
}

// "2026-07-01T10:15:30.900Z".
std::string utcMoment(foundation::Date date) {
  const foundation::Calendar utc(*foundation::TimeZone::withIdentifier("UTC"));
  const double seconds = date.timeIntervalSince1970();
  // Taking the floor keeps the fraction positive before 1970 as well: 30.9 seconds gives 900, and
  // -0.25 gives 0.75 and so 750.
  const auto milliseconds = static_cast<int>(std::lround((seconds - std::floor(seconds)) * 1000) % 1000);
  std::string text = wallClock(utc.dateComponents(date));
  // With a four-digit year the date takes ten characters, so index 10 is the space before the
  // time.
  text[10] = 'T';
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", milliseconds);
  return text + fraction;
}

// The trigger holds calendar fields without a zone, so it cannot be turned into a UTC moment here;
// the line says whose clock is meant.
std::string describe(const usernotifications::UNNotificationRequest& request) {
  return request.identifier + ": title " + quoted(request.content.title) + ", body " + quoted(request.content.body) +
         ", at " + wallClock(request.trigger.dateComponents()) + " on the device's clock";
}

bool printNotifications() {
  auto pending = usernotifications::standin::storedPendingRequests();
  auto delivered = usernotifications::standin::storedDeliveredNotifications();
  // Both lists are read before anything is printed, so a failure leaves no half report. If both
  // fail, only the pending list's error is told.
  if (!pending || !delivered) {
    std::cerr << "cannot read the notifications: " << (!pending ? pending.error() : delivered.error()).description
              << "\n";
    return false;
  }
  std::cout << "pending notifications: " << pending.value().size() << "\n";
  for (const auto& request : pending.value()) std::cout << "  " << describe(request) << "\n";
  std::cout << "delivered notifications: " << delivered.value().size() << "\n";
  for (const auto& notification : delivered.value()) {
    std::cout << "  " << describe(notification.request) << ", delivered " << utcMoment(notification.date) << "\n";
  }
  return true;
}

// Works like printNotifications: false means the store could not be read, while an empty calendar
// prints a count of 0 and succeeds.
bool printEvents() {
  auto events = eventkit::standin::storedEvents();
  if (!events) {
    std::cerr << "cannot read the calendar: " << events.error().description << "\n";
    return false;
  }
  std::cout << "events: " << events.value().size() << "\n";
  for (const auto& event : events.value()) {
    std::cout << "  " << quoted(event.title) << " from " << utcMoment(event.startDate) << " to "
              << utcMoment(event.endDate) << ", all day: " << (event.allDay ? "yes" : "no")
              << ", location: " << optionalText(event.location) << ", notes: " << optionalText(event.notes)
              << ", calendar: " << (event.calendar ? quoted(event.calendar->title) : "(none)") << "\n";
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: vesk-device-stores ROOT\n";
    return 2;
  }
  struct stat info {};
  // A wrong path ends with 2 here, before any store is read, which keeps it apart from an
  // unreadable store. stat follows symbolic links, so a link to a folder is accepted.
  if (::stat(argv[1], &info) != 0 || !S_ISDIR(info.st_mode)) {
    std::cerr << "not a folder: " << argv[1] << "\n";
    return 2;
  }
  // Must come before the first read, because the store functions take no path of their own.
  foundation::standin::setContainerRoot(argv[1]);
  // Both calls run before their results are combined; joining them directly with && would skip the
  // events whenever the notifications fail.
  const bool notifications = printNotifications();
  const bool events = printEvents();
  return notifications && events ? 0 : 1;
}
