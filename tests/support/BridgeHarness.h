// Drives native modules through the host's bridge, as the JavaScript layer
// does, and records what comes back: promise outcomes and events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jshost/Bridge.h"

namespace vesk::testing {

struct RecordedEvent {
  std::string name;
  jshost::Value body;
};

// The outcome of one promise call, filled in on the settling thread.
class PendingPromise {
 public:
  bool settled() const;
  int settleCount() const;
  // The outcome; empty until settled.
  std::optional<jshost::PromiseOutcome> outcome() const;

 private:
  friend class BridgeHarness;
  void settle(jshost::PromiseOutcome outcome);
  mutable std::mutex mutex_;
  std::optional<jshost::PromiseOutcome> outcome_;
  int count_ = 0;
};

class BridgeHarness {
 public:
  BridgeHarness();
  ~BridgeHarness();

  jshost::Bridge& bridge() { return *bridge_; }

  // A promise method call; a fire-and-forget call answers a promise that
  // never settles.
  std::shared_ptr<PendingPromise> call(const std::string& module, const std::string& method, jshost::Array args = {});
  // Calls and waits for the promise on the main thread; fails the test on a time-out.
  jshost::PromiseOutcome await(const std::string& module, const std::string& method, jshost::Array args = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<jshost::PromiseOutcome> await(const std::shared_ptr<PendingPromise>& promise,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void listen(const std::string& module, const std::string& event);
  void unlisten(const std::string& module, int count = 1);

  // Runs the main queue until `done` holds or the time-out passes.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `count` events of that name have arrived.
  bool waitForEvents(const std::string& name, size_t count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Lets already queued main-queue work and method-queue work finish.
  void settle();

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> eventsNamed(const std::string& name) const;
  void clearEvents();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::unique_ptr<jshost::Bridge> bridge_;
};

// A promise that resolved with `value`, or that rejected with the code and
// message and no error object.
void expectResolved(const jshost::PromiseOutcome& outcome, const jshost::Value& value);
void expectRejected(const jshost::PromiseOutcome& outcome, const std::string& code, const std::string& message);

}  // namespace vesk::testing
