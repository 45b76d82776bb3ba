// Stand-in for EventKit's event store: calendar access and saving events,
// kept in the SQLite file Library/SystemStores/calendar.sqlite of the
// container. Every store object has a connection of its own to that one
// file; a new file starts with one calendar, the default for new events.
// Access answers run on the store object's own answer queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "eventkit/EKEvent.h"
#include "foundation/Error.h"

namespace systemstore {
class Store;
}

namespace eventkit {

using EKAccessCompletion = std::function<void(bool granted, std::optional<foundation::Error> error)>;

class EKEventStore {
 public:
  EKEventStore();
  ~EKEventStore();
  EKEventStore(const EKEventStore&) = delete;
  EKEventStore& operator=(const EKEventStore&) = delete;

  // Both ask the person the first time and answer from the decision later.
  void requestWriteOnlyAccessToEvents(EKAccessCompletion completion);
  void requestAccessToEntityType(EKEntityType type, EKAccessCompletion completion);

  // Nothing when the store has none (or cannot be read).
  std::optional<EKCalendar> defaultCalendarForNewEvents() const;
  // Saves a new event and gives it its identifier; answers the error of a
  // failed save: EKErrorDomain 1 without a calendar, SQLite's message when
  // the file cannot be written.
  std::optional<foundation::Error> saveEvent(EKEvent& event, EKSpan span);

 private:
  std::shared_ptr<systemstore::Store> store_;
};

}  // namespace eventkit
