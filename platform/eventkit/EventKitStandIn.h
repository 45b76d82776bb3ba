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

std::size_t pendingPrompts();
// The person answers every waiting prompt; the decision is kept in the file.
void answerPrompts(bool granted, std::optional<foundation::Error> error = std::nullopt);
// Prompts from now on are answered at once with this (the app's setting
// permission_prompt_answer); nothing: they wait for answerPrompts.
void setAutomaticAnswer(std::optional<bool> granted);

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
// No calls logged, no prompt waiting or answered automatically, no failure
// planned.
void reset();

}  // namespace eventkit::standin
