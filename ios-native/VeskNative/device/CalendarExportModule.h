// The JavaScript module "CalendarExport": adds one event to the person's
// default calendar, asking for calendar access first.
#pragma once

#include <memory>
#include <string>

#include "eventkit/EKEventStore.h"
#include "jshost/Module.h"
#include "jshost/Promise.h"

namespace vesk::device {

class CalendarExportModule : public jshost::Module {
 public:
  CalendarExportModule();

  void insertEvent(const std::string& title, double startMs, double endMs, const std::string& location,
                   const std::string& description, bool allDay, jshost::PromiseResolve resolve,
                   jshost::PromiseReject reject);

 private:
  struct EventFields {
    std::string title;  // trimmed
    double startMs = 0;
    double endMs = 0;
    std::string location;
    std::string notes;
    bool allDay = false;
  };

  void requestWritePermission(eventkit::EKAccessCompletion completion);
  void save(const EventFields& fields, const jshost::PromiseResolve& resolve, const jshost::PromiseReject& reject);

  std::unique_ptr<eventkit::EKEventStore> store_;
};

}  // namespace vesk::device
