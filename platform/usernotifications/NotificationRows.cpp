/*
 * Turns notification requests and delivered notifications into SQLite rows and back, over a
 * connection the caller passes in. A request waits in the pending table until deliverDue finds its
 * moment has come and moves it to the delivered one, so the lists are up to date only after that
 * call. Both tables share one run of request columns, which bindRequest and readRequest address by
 * position. Store errors are returned as results. No transaction is opened here, so a caller that
 * needs several steps to succeed or fail together must provide it.
 */
#include "usernotifications/NotificationRows.h"

#include <initializer_list>
#include <string_view>

#include "systemstore/Prompts.h"

namespace usernotifications::rows {
namespace {

using foundation::Result;
using systemstore::Connection;
using systemstore::Statement;

// The request's columns, in the order bindRequest and readRequest use them.
constexpr std::string_view kRequestColumns =
    "identifier TEXT NOT NULL PRIMARY KEY COLLATE BINARY, title TEXT NOT NULL, body TEXT NOT NULL, "
    "sound INTEGER NOT NULL, badge INTEGER, category TEXT NOT NULL, year INTEGER, month INTEGER, day INTEGER, "
    "hour INTEGER, minute INTEGER, second INTEGER, repeats INTEGER NOT NULL";
// Must keep the order of kRequestColumns: the numbered places and the column reads below count on
// it.
constexpr std::string_view kRequestNames =
    "identifier, title, body, sound, badge, category, year, month, day, hour, minute, second, repeats";
constexpr std::string_view kRequestPlaces = "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13";
// Each table adds one column after these. Parameters count from 1 and result columns from 0, so
// that extra column is bound as 14 and read as 13.
constexpr int kRequestColumnCount = 13;

std::string sql(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

const systemstore::Schema& schema() {
  // Static like the schema built from them, so the joined texts live as long as it does.
  static const std::string pending = sql({"CREATE TABLE pending (", kRequestColumns, ", lapsed INTEGER NOT NULL)"});
  static const std::string delivered = sql({"CREATE TABLE delivered (", kRequestColumns, ", delivered REAL NOT NULL)"});
  static const systemstore::Schema kSchema{
      1, {systemstore::kDecisionTable, systemstore::kDecisionRow, pending, delivered}};
  return kSchema;
}

// Fills parameters 1 to 13 and leaves 14 to the caller. The sound is stored only as present or
// absent, which is enough while there is a single sound.
void bindRequest(Statement& statement, const UNNotificationRequest& request) {
  const auto& content = request.content;
  const auto& when = request.trigger.dateComponents();
  statement.bind(1, std::string_view(request.identifier))
      .bind(2, std::string_view(content.title))
      .bind(3, std::string_view(content.body))
      .bind(4, static_cast<std::int64_t>(content.sound.has_value()))
      .bind(6, std::string_view(content.categoryIdentifier))
      .bind(7, when.year)
      .bind(8, when.month)
      .bind(9, when.day)
      .bind(10, when.hour)
      .bind(11, when.minute)
      .bind(12, when.second)
      .bind(13, static_cast<std::int64_t>(request.trigger.repeats()));
  if (content.badge) {
    statement.bind(5, *content.badge);
  } else {
    // Bound as NULL, which keeps "no badge" apart from a badge of 0.
    statement.bind(5, std::optional<int>());
  }
}

// Reverses bindRequest, with each column one lower than its parameter: the badge is bound as 5 and
// read as 4. The flag for a lapsed trigger comes from the caller, because only the pending table
// has that column.
UNNotificationRequest readRequest(const Statement& row, bool lapsed) {
  UNNotificationRequest request{
      row.text(0),
      {row.text(1), row.text(2), std::nullopt, std::nullopt, row.text(5)},
      detail::storedTrigger({row.optionalInteger(6), row.optionalInteger(7), row.optionalInteger(8),
                             row.optionalInteger(9), row.optionalInteger(10), row.optionalInteger(11)},
                            row.integer(12) != 0, lapsed),
  };
  if (row.integer(3) != 0) request.content.sound = UNNotificationSound::defaultSound;
  if (row.optionalInteger(4)) request.content.badge = row.integer(4);
  return request;
}

// The condition is pasted into the SQL as it stands, so it must be fixed text and never carry a
// value from outside.
Result<std::vector<UNNotificationRequest>> readRequests(Connection& connection, std::string_view condition) {
  auto statement =
      connection.prepare(sql({"SELECT ", kRequestNames, ", lapsed FROM pending ", condition, " ORDER BY identifier"}));
  return systemstore::collectRows<UNNotificationRequest>(std::move(statement), [](const Statement& row) {
    return readRequest(row, row.integer(kRequestColumnCount) != 0);
  });
}

Result<void> runOne(Connection& connection, std::string_view sql, const std::string& identifier) {
  auto statement = connection.prepare(sql);
  if (!statement) return statement.error();
  return statement.value().bind(1, std::string_view(identifier)).run();
}

}  // namespace

const systemstore::StoreKind& storeKind() {
  static const systemstore::StoreKind kind{"notifications.sqlite", "usernotifications", UNErrorDomain, schema()};
  return kind;
}

Result<std::int64_t> pendingCount(Connection& connection) {
  auto statement = connection.prepare("SELECT count(*) FROM pending");
  if (!statement) return statement.error();
  // count(*) without grouping gives one row even for an empty table, so only an error needs
  // checking before the read.
  auto row = statement.value().step();
  if (!row) return row.error();
  return statement.value().integer(0);
}

Result<bool> isPending(Connection& connection, const std::string& identifier) {
  auto statement = connection.prepare("SELECT 1 FROM pending WHERE identifier = ?1");
  if (!statement) return statement.error();
  // The step's own answer is the result: true when a row was found, false when none. The
  // identifier is the primary key with binary collation, so case matters and at most one row
  // matches.
  return statement.value().bind(1, std::string_view(identifier)).step();
}

Result<void> putPending(Connection& connection, const UNNotificationRequest& request, bool lapsed) {
  // The primary key makes a second request with the same identifier replace the first in this
  // table; a delivered row of that name is untouched.
  static const std::string text =
      sql({"INSERT OR REPLACE INTO pending (", kRequestNames, ", lapsed) VALUES (", kRequestPlaces, ", ?14)"});
  auto statement = connection.prepare(text);
  if (!statement) return statement.error();
  bindRequest(statement.value(), request);
  return statement.value().bind(kRequestColumnCount + 1, static_cast<std::int64_t>(lapsed)).run();
}

Result<void> putDelivered(Connection& connection, const UNNotification& notification) {
  static const std::string text =
      sql({"INSERT OR REPLACE INTO delivered (", kRequestNames, ", delivered) VALUES (", kRequestPlaces, ", ?14)"});
  auto statement = connection.prepare(text);
  if (!statement) return statement.error();
  bindRequest(statement.value(), notification.request);
  // Stored as seconds since 1970, the form deliveredNotifications turns back into a date.
  return statement.value().bind(kRequestColumnCount + 1, notification.date.timeIntervalSince1970()).run();
}

Result<void> remove(Connection& connection, List list, const std::vector<std::string>& identifiers) {
  const std::string_view text = list == List::pending ? "DELETE FROM pending WHERE identifier = ?1"
                                                      : "DELETE FROM delivered WHERE identifier = ?1";
  for (const std::string& identifier : identifiers) {
    // The first failure ends the loop, and the deletions before it are not undone here. An
    // identifier with no row is not an error, and an empty list succeeds.
    if (auto removed = runOne(connection, text, identifier); !removed) return removed;
  }
  return {};
}

Result<void> deliverDue(Connection& connection) {
  // The rows are collected before the loop writes to the table. Lapsed requests are left out: they
  // stay pending and are never delivered.
  auto waiting = readRequests(connection, "WHERE lapsed = 0");
  if (!waiting) return waiting.error();
  const foundation::Calendar calendar = foundation::Calendar::current();
  // Read once, so that all requests are judged against the same instant.
  const foundation::Date now = foundation::Date::now();
  for (const UNNotificationRequest& request : waiting.value()) {
    auto moment = calendar.date(request.trigger.dateComponents());
    // A moment equal to now counts as due, matching nextTriggerDate, which gives nothing from that
    // instant on. Components that yield no date leave the request pending.
    if (!moment || *moment > now) continue;
    // Dated with the moment it was due, not with now: at 9:30 a request for 9:00 is delivered as
    // of 9:00, and one for 10:00 waits. Writing before deleting means a failure in between leaves
    // the request in both lists instead of losing it, and the next run replaces the delivered row.
    if (auto moved = putDelivered(connection, {*moment, request}); !moved) return moved;
    if (auto removed = runOne(connection, "DELETE FROM pending WHERE identifier = ?1", request.identifier); !removed) {
      return removed;
    }
  }
  return {};
}

Result<std::vector<UNNotificationRequest>> pendingRequests(Connection& connection) {
  // No condition, so lapsed requests are listed too.
  return readRequests(connection, "");
}

Result<std::vector<UNNotification>> deliveredNotifications(Connection& connection) {
  auto statement =
      connection.prepare(sql({"SELECT ", kRequestNames, ", delivered FROM delivered ORDER BY identifier"}));
  return systemstore::collectRows<UNNotification>(std::move(statement), [](const Statement& row) {
    return UNNotification{foundation::Date::fromTimeIntervalSince1970(row.real(kRequestColumnCount)),
                          readRequest(row, false)};
  });
}

}  // namespace usernotifications::rows
