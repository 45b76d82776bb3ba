// The promise pair a promise method receives after its declared arguments:
// a resolve callback and a reject callback sharing one JavaScript promise.
// Whichever is called first settles it; every later call is ignored.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Error.h"
#include "jshost/Value.h"

namespace jshost {

struct PromiseOutcome {
  bool resolved = false;
  Value value;                             // when resolved
  std::string code;                        // when rejected
  std::string message;                     // when rejected
  std::optional<foundation::Error> error;  // when rejected, optional
};

using PromiseSink = std::function<void(PromiseOutcome)>;

namespace detail {
struct PromiseState {
  explicit PromiseState(PromiseSink s) : sink(std::move(s)) {}
  bool settle(PromiseOutcome outcome);
  PromiseSink sink;
  std::atomic<bool> settled{false};
};
}  // namespace detail

class PromiseResolve {
 public:
  PromiseResolve() = default;
  void operator()(Value value) const;
  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const PromiseResolve& other) const { return state_ == other.state_; }

 private:
  friend std::pair<class PromiseResolve, class PromiseReject> makePromise(PromiseSink);
  explicit PromiseResolve(std::shared_ptr<detail::PromiseState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PromiseState> state_;
};

class PromiseReject {
 public:
  PromiseReject() = default;
  void operator()(std::string code, std::string message, std::optional<foundation::Error> error = std::nullopt) const;
  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const PromiseReject& other) const { return state_ == other.state_; }

 private:
  friend std::pair<PromiseResolve, PromiseReject> makePromise(PromiseSink);
  explicit PromiseReject(std::shared_ptr<detail::PromiseState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PromiseState> state_;
};

// A new pair whose single outcome goes to `sink`, on the settling thread.
std::pair<PromiseResolve, PromiseReject> makePromise(PromiseSink sink);

}  // namespace jshost
