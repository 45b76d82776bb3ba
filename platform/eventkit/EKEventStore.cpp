/*
 * Answers calendar access requests and saves events as rows through a systemstore::Store. Each
 * EKEventStore holds a store pointer of its own, while one process-wide Controls object holds the
 * call log, the pending prompts and any planned save failure. The standin functions work on that
 * same object, so they steer every EKEventStore at once. Results leave the sync callbacks through
 * captured locals that are read right after sync returns.
 */
#include "eventkit/EKEventStore.h"

#include <utility>

#include "eventkit/EventKitStandIn.h"
#include "eventkit/EventRows.h"
#include "foundation/UUID.h"
#include "systemstore/Controls.h"

namespace eventkit {
namespace {

using foundation::Error;
using systemstore::Connection;

// Created on first use and not destroyed, so it stays usable during static destruction.
systemstore::Controls& controls() {
  static auto* instance = new systemstore::Controls();
  return *instance;
}

}  // namespace

EKEventStore::EKEventStore() : store_(systemstore::Store::make(rows::storeKind())) {}

EKEventStore::~EKEventStore() = default;

void EKEventStore::requestWriteOnlyAccessToEvents(EKAccessCompletion completion) {
  controls().log.record({"requestWriteOnlyAccessToEvents", {}});
  controls().prompts.request(store_, std::move(completion));
}

void EKEventStore::requestAccessToEntityType(EKEntityType type, EKAccessCompletion completion) {
  // The entity type only reaches the log; the prompt is the same as for write-only access.
  controls().log.record({"requestAccessToEntityType", {type == EKEntityType::event ? "event" : "reminder"}});
  controls().prompts.request(store_, std::move(completion));
}

std::optional<EKCalendar> EKEventStore::defaultCalendarForNewEvents() const {
  std::optional<EKCalendar> calendar;
  store_->sync([&](foundation::Result<Connection*> connection) {
    if (!connection) return;
    // A failed connection and a failed lookup both leave the optional empty, so callers cannot
    // tell them apart.
    if (auto found = rows::defaultCalendar(*connection.value())) calendar = std::move(found).value();
  });
  return calendar;
}

std::optional<Error> EKEventStore::saveEvent(EKEvent& event, EKSpan) {
  // A planned failure is taken before the calendar check, so it wins even for an event without a
  // calendar. The span has no effect.
  if (auto failure = controls().takeWriteFailure()) return failure;
  if (!event.calendar) return Error{EKErrorDomain, EKErrorNoCalendar, "No calendar has been set."};
  // Works on a copy, so a failed save leaves the caller's event without a new identifier. An
  // identifier already present is kept.
  EKEvent saved = event;
  if (saved.eventIdentifier.empty()) saved.eventIdentifier = foundation::uuidString();
  std::optional<Error> failure;
  store_->sync([&](foundation::Result<Connection*> connection) {
    if (!connection) {
      failure = connection.error();
    } else if (auto inserted = rows::insertEvent(*connection.value(), saved); !inserted) {
      failure = inserted.error();
    }
  });
  if (!failure) event.eventIdentifier = saved.eventIdentifier;
  return failure;
}

namespace standin {

std::vector<Call> calls() { return controls().log.calls(); }

std::size_t pendingPrompts() { return controls().prompts.pending(); }

void answerPrompts(bool granted, std::optional<Error> error) { controls().prompts.answer(granted, std::move(error)); }

void failNextSave(Error error) { controls().failNextWrite(std::move(error)); }

foundation::Result<void> removeDefaultCalendar() {
  foundation::Result<void> result;
  // Makes its own store, so no EKEventStore object is needed.
  auto store = systemstore::Store::make(rows::storeKind());
  store->sync([&](foundation::Result<Connection*> connection) {
    result =
        connection ? rows::clearDefaultCalendar(*connection.value()) : foundation::Result<void>(connection.error());
  });
  return result;
}

foundation::Result<std::vector<EKEvent>> storedEvents() {
  // rows::events is passed as the reader that turns the file's rows into events.
  return systemstore::readStoreFile<std::vector<EKEvent>>(rows::storeKind(), {}, rows::events);
}

void restart() { systemstore::Store::closeAll(rows::storeKind()); }

void reset() { controls().reset(); }

}  // namespace standin
}  // namespace eventkit
