/*
 * Makes a resolve and a reject callback over one shared state, which passes the first outcome to
 * the sink and drops the rest.
 */
#include "Promise.h"

namespace jshost {

bool detail::PromiseState::settle(PromiseOutcome outcome) {
  // The exchange picks one winner among racing threads; only that one goes on to touch the sink.
  if (settled.exchange(true)) return false;
  // Moved out so that its captures are freed after this call, even while copies of the callbacks
  // keep the state alive.
  PromiseSink taken = std::move(sink);
  sink = nullptr;
  if (taken) taken(std::move(outcome));
  return true;
}

void PromiseResolve::operator()(Value value) const {
  if (!state_) return;
  PromiseOutcome outcome;
  outcome.resolved = true;
  outcome.value = std::move(value);
  state_->settle(std::move(outcome));
}

void PromiseReject::operator()(std::string code, std::string message, std::optional<foundation::Error> error) const {
  if (!state_) return;
  PromiseOutcome outcome;
  outcome.code = std::move(code);
  outcome.message = std::move(message);
  outcome.error = std::move(error);
  state_->settle(std::move(outcome));
}

std::pair<PromiseResolve, PromiseReject> makePromise(PromiseSink sink) {
  auto state = std::make_shared<detail::PromiseState>(std::move(sink));
  return {PromiseResolve(state), PromiseReject(state)};
}

}  // namespace jshost
