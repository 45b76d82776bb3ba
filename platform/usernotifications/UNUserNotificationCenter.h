// Stand-in for the UserNotifications notification centre: permission, and
// the pending and delivered notifications, kept in the SQLite file
// Library/SystemStores/notifications.sqlite of the container, so that they
// outlive the app. Completions run on the centre's own answer queue.
//
// Requests are keyed by identifier (binary, so case and every byte count).
// When the centre reads its lists, a pending request whose moment has come
// (by the Foundation clock, in the current time zone) moves to the delivered
// list; one added after its moment is never delivered. The centre holds at
// most 64 pending requests and refuses an add beyond that, where the phone
// would drop the surplus without a word. Failures are UNErrorDomain errors;
// those of the store carry SQLite's message.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "usernotifications/UNNotificationRequest.h"

namespace systemstore {
class Store;
}
namespace usernotifications::rows {
enum class List;
}

namespace usernotifications {

using UNAuthorizationOptions = unsigned;
inline constexpr UNAuthorizationOptions UNAuthorizationOptionBadge = 1u << 0;
inline constexpr UNAuthorizationOptions UNAuthorizationOptionSound = 1u << 1;
inline constexpr UNAuthorizationOptions UNAuthorizationOptionAlert = 1u << 2;

inline constexpr std::size_t kMaximumPendingRequests = 64;

class UNUserNotificationCenter {
 public:
  static UNUserNotificationCenter& current();
  // Another centre over the same file, as a second process would have; for tests.
  static std::unique_ptr<UNUserNotificationCenter> makeAnother();
  ~UNUserNotificationCenter();
  UNUserNotificationCenter(const UNUserNotificationCenter&) = delete;
  UNUserNotificationCenter& operator=(const UNUserNotificationCenter&) = delete;

  // The first request asks the person; later ones answer from the decision.
  void requestAuthorization(UNAuthorizationOptions options,
                            std::function<void(bool granted, std::optional<foundation::Error> error)> completion);
  // Replaces a pending request with the same identifier.
  void add(UNNotificationRequest request, std::function<void(std::optional<foundation::Error> error)> completion);
  void removePendingNotificationRequests(const std::vector<std::string>& identifiers);
  void removeDeliveredNotifications(const std::vector<std::string>& identifiers);
  void getPendingNotificationRequests(std::function<void(std::vector<UNNotificationRequest> requests)> completion);

 private:
  UNUserNotificationCenter();
  void remove(const char* callName, rows::List list, const std::vector<std::string>& identifiers);

  std::shared_ptr<systemstore::Store> store_;
};

}  // namespace usernotifications
