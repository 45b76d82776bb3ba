/*
 * Adds one event to the default calendar after asking the system for access. insertEvent checks
 * the title and start and packs its arguments into an EventFields, because the permission answer
 * comes back later through a callback; save then builds the event and settles the promise. The
 * callback holds the module weakly, and the same store_ serves both the request and the save.
 */
#include "device/CalendarExportModule.h"

#include <utility>

#include "foundation/ProcessInfo.h"
#include "foundation/Text.h"
#include "jshost/Registry.h"

namespace vesk::device {
namespace {

using eventkit::EKEvent;

constexpr double kOneHourMs = 3600000.0;
// 10000-01-01 00:00 UTC: no calendar date exists from here on.
constexpr double kEndOfDatesMs = 253402300800000.0;

// A moment the calendar can hold; NaN fails both comparisons.
bool isCalendarMoment(double ms) { return ms > 0 && ms < kEndOfDatesMs; }

foundation::Date dateOf(double ms) { return foundation::Date::fromTimeIntervalSince1970(ms / 1000.0); }

// Blank text leaves the event's field unset; other text is passed on untrimmed.
std::optional<std::string> unlessBlank(const std::string& text) {
  if (foundation::trimWhitespaceAndNewlines(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

CalendarExportModule::CalendarExportModule() : store_(std::make_unique<eventkit::EKEventStore>()) {}

void CalendarExportModule::insertEvent(const std::string& title, double startMs, double endMs,
                                       const std::string& location, const std::string& description, bool allDay,
                                       jshost::PromiseResolve resolve, jshost::PromiseReject reject) {
  EventFields fields{foundation::trimWhitespaceAndNewlines(title), startMs, endMs, location, description, allDay};
  // Only the title and start can refuse the event. A bad end is let through, since save replaces
  // it.
  if (fields.title.empty() || !isCalendarMoment(startMs)) {
    reject("E_PARAM", "日历事件标题或开始时间无效");
    return;
  }
  requestWritePermission([weak = weakSelf(this), fields = std::move(fields), resolve, reject](
                             bool granted, std::optional<foundation::Error> error) {
    // The module may be gone by the time the person answers the prompt; the promise is still
    // settled.
    auto self = weak.lock();
    if (!self) {
      reject("E_CANCELLED", "模块已销毁");
      return;
    }
    if (!granted) {
      reject("E_PERMISSION", error ? error->description : "未获得系统日历写入权限", error);
      return;
    }
    self->save(fields, resolve, reject);
  });
}

void CalendarExportModule::requestWritePermission(eventkit::EKAccessCompletion completion) {
  // iOS 17 introduced write-only access, which is enough to add an event; earlier systems know
  // only the general request.
  if (foundation::ProcessInfo::processInfo().isOperatingSystemAtLeast({17, 0, 0})) {
    store_->requestWriteOnlyAccessToEvents(std::move(completion));
  } else {
    store_->requestAccessToEntityType(eventkit::EKEntityType::event, std::move(completion));
  }
}

void CalendarExportModule::save(const EventFields& fields, const jshost::PromiseResolve& resolve,
                                const jshost::PromiseReject& reject) {
  EKEvent event;
  event.title = fields.title;
  event.startDate = dateOf(fields.startMs);
  // The end must lie after the start and within the calendar's range. A start of 1000000 with an
  // end of 0 ends at 4600000, one hour later; a NaN end fails the comparison and gets the same
  // hour.
  const bool endsLater = fields.startMs < fields.endMs && isCalendarMoment(fields.endMs);
  event.endDate = dateOf(endsLater ? fields.endMs : fields.startMs + kOneHourMs);
  event.allDay = fields.allDay;
  event.location = unlessBlank(fields.location);
  event.notes = unlessBlank(fields.notes);
  event.calendar = store_->defaultCalendarForNewEvents();
  // saveEvent returns an error on failure and nothing on success, so a value here means the event
  // was not saved.
  if (auto failure = store_->saveEvent(event, eventkit::EKSpan::thisEvent)) {
    reject("E_CALENDAR", failure->description, failure);
    return;
  }
  resolve(true);
}

namespace {

const jshost::Binder kBinding{{
    .className = "CalendarExportModule",
    .create = [] { return std::make_shared<CalendarExportModule>(); },
    .methods =
        {
            jshost::method("insertEvent:startMs:endMs:location:description:allDay:resolver:rejecter:",
                           &CalendarExportModule::insertEvent),
        },
}};

}  // namespace
}  // namespace vesk::device
