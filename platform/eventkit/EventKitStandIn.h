// Controls of the event-store stand-in, for tests and the development
// runner.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "eventkit/EKEvent.h"
#include "foundation/Error.h"
#include "foundation/Result.h"
#include "systemstore/CallLog.h"

namespace eventkit::standin {

using systemstore::Call;

// In call order: "requestWriteOnlyAccessToEvents", and
// "requestAccessToEntityType" with "event" or "reminder".
std::vector<Call> calls();

// Prompts wait here while foundation::standin's permission prompt answer is
// none.
std::size_t pendingPrompts();
// The person answers every waiting prompt; the decision is kept in the file.
void answerPrompts(bool granted, std::optional<foundation::Error> error = std::nullopt);

// The next save fails with this error and stores nothing.
void failNextSave(foundation::Error error);
// The file keeps its calendars but names none the default for new events.
foundation::Result<void> removeDefaultCalendar();

// Every event in the file in the order saved, read with a connection of its
// own; a missing file holds none.
foundation::Result<std::vector<EKEvent>> storedEvents();

// Closes every store object's connection after its queued work; the next
// use opens the file again from disk, in the container of that moment.
void restart();
// No calls logged, no prompt waiting, no failure planned.
void reset();

}  // namespace eventkit::standin
