// Controls of the notification-centre stand-in, for tests and the
// development runner.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Result.h"
#include "systemstore/CallLog.h"
#include "usernotifications/UNNotificationRequest.h"

namespace usernotifications::standin {

using systemstore::Call;

// In call order: "requestAuthorization" with the option names ("alert",
// "sound", "badge"), "removePendingNotificationRequests" and
// "removeDeliveredNotifications" with the identifiers.
std::vector<Call> calls();

// Prompts wait here while foundation::standin's permission prompt answer is
// none.
std::size_t pendingPrompts();
// The person answers every waiting prompt; the decision is kept in the file.
void answerPrompts(bool granted, std::optional<foundation::Error> error = std::nullopt);

// The next add fails with this error and stores nothing.
void failNextAdd(foundation::Error error);

// What the file holds, read with a connection of its own; a missing file
// holds nothing.
foundation::Result<std::vector<UNNotificationRequest>> storedPendingRequests();
foundation::Result<std::vector<UNNotification>> storedDeliveredNotifications();

// Closes every centre's connection after its queued work; the next use
// opens the file again from disk, in the container of that moment.
void restart();
// No calls logged, no prompt waiting, no failure planned.
void reset();

}  // namespace usernotifications::standin
