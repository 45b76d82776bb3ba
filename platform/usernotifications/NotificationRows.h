// The rows of notifications.sqlite: the pending requests and the delivered
// notifications, with the same columns for a request in both.
#pragma once

#include <string>
#include <vector>

#include "foundation/Result.h"
#include "systemstore/Store.h"
#include "usernotifications/UNNotificationRequest.h"

namespace usernotifications::rows {

const systemstore::StoreKind& storeKind();

foundation::Result<std::int64_t> pendingCount(systemstore::Connection& connection);
foundation::Result<bool> isPending(systemstore::Connection& connection, const std::string& identifier);
// Inserts or replaces the pending request; `lapsed` marks one whose moment
// had passed when it was added.
foundation::Result<void> putPending(systemstore::Connection& connection, const UNNotificationRequest& request,
                                    bool lapsed);
enum class List { pending, delivered };
foundation::Result<void> remove(systemstore::Connection& connection, List list,
                                const std::vector<std::string>& identifiers);
// Moves every pending request whose moment has come to the delivered list.
foundation::Result<void> deliverDue(systemstore::Connection& connection);

foundation::Result<std::vector<UNNotificationRequest>> pendingRequests(systemstore::Connection& connection);
foundation::Result<std::vector<UNNotification>> deliveredNotifications(systemstore::Connection& connection);

}  // namespace usernotifications::rows
