/*
 * Queues store work on the centre's store, so a public call returns before its rows are read or
 * written. The work holds copies or a shared store pointer instead of the centre itself, and
 * completions of add and of the pending list go back through the store's answer. Reading the
 * pending list first moves due requests to the delivered list, then reads what is left. One
 * process-wide set of controls logs calls, holds prompts and plans failures for all centres, and
 * the functions in standin drive it.
 */
#include "usernotifications/UNUserNotificationCenter.h"

#include <utility>

#include "systemstore/Controls.h"
#include "usernotifications/NotificationRows.h"
#include "usernotifications/UserNotificationsStandIn.h"

namespace usernotifications {
namespace {

using foundation::Error;
using systemstore::Connection;

// Never deleted, so work still queued while the process exits can use it.
systemstore::Controls& controls() {
  static auto* instance = new systemstore::Controls();
  return *instance;
}

// The order is fixed by the tests below, not by the bit values: options 5 (badge 1 plus alert 4)
// gives "alert", "badge". Unknown bits are dropped.
std::vector<std::string> optionNames(UNAuthorizationOptions options) {
  std::vector<std::string> names;
  if (options & UNAuthorizationOptionAlert) names.emplace_back("alert");
  if (options & UNAuthorizationOptionSound) names.emplace_back("sound");
  if (options & UNAuthorizationOptionBadge) names.emplace_back("badge");
  return names;
}

Error refusal(const char* description) { return {UNErrorDomain, -1, description}; }

foundation::Result<void> store(Connection& connection, const UNNotificationRequest& request) {
  if (request.trigger.repeats()) return refusal("Repeating triggers are not kept by this notification centre.");
  // A trigger with no next date had its moment before the add; the row is stored all the same,
  // marked as lapsed.
  const bool lapsed = !request.trigger.nextTriggerDate().has_value();
  return connection.write([&]() -> foundation::Result<void> {
    auto replacing = rows::isPending(connection, request.identifier);
    if (!replacing) return replacing.error();
    auto count = rows::pendingCount(connection);
    if (!count) return count.error();
    // A replacement does not raise the count. With 64 pending, a known identifier is still
    // accepted and a new one refused; with 63, a new one becomes the 64th.
    if (!replacing.value() && count.value() >= static_cast<std::int64_t>(kMaximumPendingRequests)) {
      return refusal("The notification centre already holds 64 pending requests.");
    }
    return rows::putPending(connection, request, lapsed);
  });
}

}  // namespace

UNUserNotificationCenter::UNUserNotificationCenter() : store_(systemstore::Store::make(rows::storeKind())) {}

UNUserNotificationCenter::~UNUserNotificationCenter() = default;

UNUserNotificationCenter& UNUserNotificationCenter::current() {
  static auto* center = new UNUserNotificationCenter();
  return *center;
}

// The constructor is private, which rules out std::make_unique here.
std::unique_ptr<UNUserNotificationCenter> UNUserNotificationCenter::makeAnother() {
  return std::unique_ptr<UNUserNotificationCenter>(new UNUserNotificationCenter());
}

void UNUserNotificationCenter::requestAuthorization(
    UNAuthorizationOptions options, std::function<void(bool granted, std::optional<Error> error)> completion) {
  controls().log.record({"requestAuthorization", optionNames(options)});
  controls().prompts.request(store_, std::move(completion));
}

void UNUserNotificationCenter::add(UNNotificationRequest request,
                                   std::function<void(std::optional<Error> error)> completion) {
  // The queued work owns the store through this copy, so the add still completes when the centre
  // is destroyed first.
  auto store = store_;
  store->async([store, request = std::move(request),
                completion = std::move(completion)](foundation::Result<Connection*> connection) {
    // Taken before the connection is looked at: a planned failure is used up by this add, wins
    // over a connection error and keeps the request out of the store.
    std::optional<Error> failure = controls().takeWriteFailure();
    if (!failure && !connection) failure = connection.error();
    if (!failure) {
      // Qualified because the local pointer named store hides the function.
      if (auto stored = usernotifications::store(*connection.value(), request); !stored) failure = stored.error();
    }
    if (completion) store->answer([completion, failure] { completion(failure); });
  });
}

void UNUserNotificationCenter::removePendingNotificationRequests(const std::vector<std::string>& identifiers) {
  remove("removePendingNotificationRequests", rows::List::pending, identifiers);
}

void UNUserNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
  remove("removeDeliveredNotifications", rows::List::delivered, identifiers);
}

// The phone does not report back on removals; a failing store keeps its rows.
void UNUserNotificationCenter::remove(const char* callName, rows::List list,
                                      const std::vector<std::string>& identifiers) {
  controls().log.record({callName, identifiers});
  // Captures copies, since the caller's vector may be gone when the work runs.
  store_->async([list, identifiers](foundation::Result<Connection*> connection) {
    if (!connection) return;
    Connection& db = *connection.value();
    (void)db.write([&] { return rows::remove(db, list, identifiers); });
  });
}

void UNUserNotificationCenter::getPendingNotificationRequests(
    std::function<void(std::vector<UNNotificationRequest> requests)> completion) {
  auto store = store_;
  store->async([store, completion = std::move(completion)](foundation::Result<Connection*> connection) {
    std::vector<UNNotificationRequest> requests;
    // The completion has no error parameter, so a failed connection or read shows up as an empty
    // list.
    if (connection) {
      // The move of due requests comes before the read, so they are not reported as pending. Its
      // result is ignored: the list is read even when the move fails.
      Connection& db = *connection.value();
      (void)db.write([&] { return rows::deliverDue(db); });
      if (auto pending = rows::pendingRequests(db)) requests = std::move(pending).value();
    }
    store->answer([completion, requests = std::move(requests)] { completion(requests); });
  });
}

namespace standin {

std::vector<Call> calls() { return controls().log.calls(); }

std::size_t pendingPrompts() { return controls().prompts.pending(); }

void answerPrompts(bool granted, std::optional<Error> error) { controls().prompts.answer(granted, std::move(error)); }

void failNextAdd(Error error) { controls().failNextWrite(std::move(error)); }

// No due requests are moved first, unlike in getPendingNotificationRequests.
foundation::Result<std::vector<UNNotificationRequest>> storedPendingRequests() {
  return systemstore::readStoreFile<std::vector<UNNotificationRequest>>(rows::storeKind(), {}, rows::pendingRequests);
}

foundation::Result<std::vector<UNNotification>> storedDeliveredNotifications() {
  return systemstore::readStoreFile<std::vector<UNNotification>>(rows::storeKind(), {}, rows::deliveredNotifications);
}

void restart() { systemstore::Store::closeAll(rows::storeKind()); }

void reset() { controls().reset(); }

}  // namespace standin
}  // namespace usernotifications
