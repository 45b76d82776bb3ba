// The rows of calendar.sqlite: calendars, the default one, and events.
#pragma once

#include <optional>
#include <vector>

#include "eventkit/EKEvent.h"
#include "foundation/Result.h"
#include "systemstore/Store.h"

namespace eventkit::rows {

const systemstore::StoreKind& storeKind();

// Two layers to check: the Result tells whether the file could be read, the optional whether a
// default is named.
foundation::Result<std::optional<EKCalendar>> defaultCalendar(systemstore::Connection& connection);
foundation::Result<void> clearDefaultCalendar(systemstore::Connection& connection);
// The event's calendar must already have a row in the file, found by its identifier.
foundation::Result<void> insertEvent(systemstore::Connection& connection, const EKEvent& event);
foundation::Result<std::vector<EKEvent>> events(systemstore::Connection& connection);

}  // namespace eventkit::rows
