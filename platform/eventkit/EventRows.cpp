/*
 * Keeps the SQL of the calendar file: its schema, the default calendar, and the writing and
 * reading of events. The functions hold no state and work on the connection the caller passes in.
 * Both changes run inside connection.write, while the reads prepare their statement directly. An
 * event refers to its calendar by row id in the file but by identifier in EKEvent, so insertEvent
 * and events translate between the two.
 */
#include "eventkit/EventRows.h"

#include "systemstore/Prompts.h"

namespace eventkit::rows {
namespace {

using foundation::Result;
using systemstore::Connection;

// The order matters: the calendar with id 1 must exist before the row in defaults refers to it.
// The CHECK on "only" limits defaults to one row, so a change of default is an UPDATE, not an
// INSERT.
const systemstore::Schema kSchema{
    1,
    {
        systemstore::kDecisionTable,
        systemstore::kDecisionRow,
        "CREATE TABLE calendars (id INTEGER PRIMARY KEY, identifier TEXT NOT NULL UNIQUE, title TEXT NOT NULL)",
        "INSERT INTO calendars (id, identifier, title) VALUES (1, 'default', 'Calendar')",
        "CREATE TABLE defaults (only INTEGER PRIMARY KEY CHECK (only = 1), "
        "calendar INTEGER REFERENCES calendars (id) ON DELETE SET NULL)",
        "INSERT INTO defaults (only, calendar) VALUES (1, 1)",
        "CREATE TABLE events (id INTEGER PRIMARY KEY, identifier TEXT NOT NULL UNIQUE, "
        "calendar INTEGER NOT NULL REFERENCES calendars (id), title TEXT NOT NULL, start REAL NOT NULL, "
        "end REAL NOT NULL, all_day INTEGER NOT NULL, location TEXT, notes TEXT)",
    },
};

}  // namespace

const systemstore::StoreKind& storeKind() {
  static const systemstore::StoreKind kind{"calendar.sqlite", "eventkit", EKErrorDomain, kSchema};
  return kind;
}

// Clearing the default sets the column to NULL, which the inner join matches with no calendar. No
// row is therefore a normal answer, an empty optional, and not an error.
Result<std::optional<EKCalendar>> defaultCalendar(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT calendars.identifier, calendars.title FROM defaults JOIN calendars ON calendars.id = defaults.calendar");
  if (!statement) return statement.error();
  auto row = statement.value().step();
  if (!row) return row.error();
  if (!row.value()) return std::optional<EKCalendar>();
  return std::optional<EKCalendar>(EKCalendar{statement.value().text(0), statement.value().text(1)});
}

Result<void> clearDefaultCalendar(Connection& connection) {
  return connection.write([&]() -> Result<void> {
    auto statement = connection.prepare("UPDATE defaults SET calendar = NULL");
    if (!statement) return statement.error();
    return statement.value().run();
  });
}

Result<void> insertEvent(Connection& connection, const EKEvent& event) {
  return connection.write([&]() -> Result<void> {
    auto statement = connection.prepare(
        "INSERT INTO events (identifier, calendar, title, start, end, all_day, location, notes) VALUES "
        "(?1, (SELECT id FROM calendars WHERE identifier = ?2), ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!statement) return statement.error();
    return statement.value()
        .bind(1, std::string_view(event.eventIdentifier))
        .bind(2, std::string_view(event.calendar ? event.calendar->calendarIdentifier : std::string()))
        .bind(3, std::string_view(event.title))
        .bind(4, event.startDate.timeIntervalSince1970())
        .bind(5, event.endDate.timeIntervalSince1970())
        .bind(6, static_cast<std::int64_t>(event.allDay))
        .bind(7, event.location)
        .bind(8, event.notes)
        .run();
  });
}

Result<std::vector<EKEvent>> events(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT events.identifier, events.title, start, end, all_day, location, notes, calendars.identifier, "
      "calendars.title FROM events JOIN calendars ON calendars.id = events.calendar ORDER BY events.id");
  // The column numbers follow the SELECT list above, so a change to one needs the same change to
  // the other.
  return systemstore::collectRows<EKEvent>(std::move(statement), [](const systemstore::Statement& r) {
    return EKEvent{r.text(0),
                   r.text(1),
                   foundation::Date::fromTimeIntervalSince1970(r.real(2)),
                   foundation::Date::fromTimeIntervalSince1970(r.real(3)),
                   r.integer(4) != 0,
                   r.optionalText(5),
                   r.optionalText(6),
                   EKCalendar{r.text(7), r.text(8)}};
  });
}

}  // namespace eventkit::rows
