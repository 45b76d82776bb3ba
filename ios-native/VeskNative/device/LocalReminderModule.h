// The JavaScript module "LocalReminder": one-shot local notifications at a
// moment, through the notification centre, each under an identifier with the
// module's prefix so that it can tell its own from the app's others. It keeps
// no state; the centre holds the reminders.
#pragma once

#include <string>

#include "jshost/Module.h"
#include "jshost/Promise.h"

namespace vesk::device {

class LocalReminderModule : public jshost::Module {
 public:
  void scheduleReminder(const std::string& id, double triggerAtMs, const std::string& title, const std::string& body,
                        jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void cancelReminder(const std::string& id, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void cancelAllReminders(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
};

}  // namespace vesk::device
