/*
 * Calls native module methods through a bridge and keeps the results where a test can read them
 * later. Each call hands out a shared promise record that the bridge's callback fills, while
 * events come in through the sink installed at construction. Waits go through the main queue, so
 * work posted there can move on while the test waits. Promise records and the event list are each
 * guarded by a mutex, and readers get copies.
 */
#include "BridgeHarness.h"

#include <gtest/gtest.h>

#include "dispatch/Dispatch.h"

namespace vesk::testing {

bool PendingPromise::settled() const {
  std::lock_guard lock(mutex_);
  return outcome_.has_value();
}

int PendingPromise::settleCount() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::optional<jshost::PromiseOutcome> PendingPromise::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

// Counts every settlement but keeps only the first outcome, so a test can spot a promise settled
// twice: resolve then reject leaves the resolved outcome and a count of 2.
void PendingPromise::settle(jshost::PromiseOutcome outcome) {
  std::lock_guard lock(mutex_);
  ++count_;
  if (!outcome_) outcome_ = std::move(outcome);
}

BridgeHarness::BridgeHarness() {
  jshost::BridgeOptions options;
  // The sink holds a bare pointer to the harness, so the bridge must not send events once the
  // harness is gone; the destructor drops the bridge while the mutex and list still exist.
  options.eventSink = [this](const std::string&, const std::string& name, const jshost::Value& body) {
    std::lock_guard lock(mutex_);
    events_.push_back({name, body});
  };
  bridge_ = std::make_unique<jshost::Bridge>(std::move(options));
}

// The order matters: settle() walks the bridge's modules, so the queued work is finished after
// invalidation but before the bridge is released.
BridgeHarness::~BridgeHarness() {
  bridge_->invalidate();
  settle();
  bridge_.reset();
}

std::shared_ptr<PendingPromise> BridgeHarness::call(const std::string& module, const std::string& method,
                                                    jshost::Array args) {
  // Held by both the caller and the callback, so a settlement after the caller has given up still
  // has a place to go.
  auto promise = std::make_shared<PendingPromise>();
  bridge_->call(module, method, args,
                [promise](jshost::PromiseOutcome outcome) { promise->settle(std::move(outcome)); });
  return promise;
}

jshost::PromiseOutcome BridgeHarness::await(const std::string& module, const std::string& method, jshost::Array args,
                                            std::chrono::milliseconds timeout) {
  auto outcome = await(call(module, method, std::move(args)), timeout);
  EXPECT_TRUE(outcome.has_value()) << module << "." << method << " did not settle";
  // After a time-out the test is already marked failed, and the caller gets a default outcome
  // instead of a crash.
  return outcome.value_or(jshost::PromiseOutcome{});
}

std::optional<jshost::PromiseOutcome> BridgeHarness::await(const std::shared_ptr<PendingPromise>& promise,
                                                           std::chrono::milliseconds timeout) {
  // The wait's result can be ignored: outcome() is simply empty if the promise has not settled.
  waitFor([&] { return promise->settled(); }, timeout);
  return promise->outcome();
}

void BridgeHarness::listen(const std::string& module, const std::string& event) {
  bridge_->addListener(module, event);
  settle();
}

void BridgeHarness::unlisten(const std::string& module, int count) {
  bridge_->removeListeners(module, count);
  settle();
}

bool BridgeHarness::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return dispatch::runMainUntil(done, timeout);
}

bool BridgeHarness::waitForEvents(const std::string& name, size_t count, std::chrono::milliseconds timeout) {
  // Counts every recorded event of that name since the last clearEvents, including those that came
  // before this call.
  return waitFor([&] { return eventsNamed(name).size() >= count; }, timeout);
}

void BridgeHarness::settle() {
  // An empty block run with sync returns only after the work queued ahead of it. Method queues go
  // first, so what they post to the main queue is run by the drain below; work the drain sends
  // back to a method queue is not waited for.
  for (const std::string& name : bridge_->moduleNames()) bridge_->module(name)->methodQueue->sync([] {});
  dispatch::drainMain();
}

std::vector<RecordedEvent> BridgeHarness::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> BridgeHarness::eventsNamed(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> named;
  for (const RecordedEvent& event : events_) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

void BridgeHarness::clearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void expectResolved(const jshost::PromiseOutcome& outcome, const jshost::Value& value) {
  EXPECT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
  EXPECT_EQ(outcome.value, value) << outcome.value.toJson();
}

void expectRejected(const jshost::PromiseOutcome& outcome, const std::string& code, const std::string& message) {
  EXPECT_FALSE(outcome.resolved);
  EXPECT_EQ(outcome.code, code);
  EXPECT_EQ(outcome.message, message);
  EXPECT_FALSE(outcome.error.has_value());
}

}  // namespace vesk::testing
