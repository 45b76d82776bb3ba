/*
 * Answers permission requests from a decision kept in the store's database, or holds them until
 * one is made. request reads the stored state in a store job; a settled state is answered
 * directly, an open one goes to decide or into the waiting list. decide writes the decision in a
 * further job on the same store and answers after the write. mutex_ guards the list, which store
 * jobs fill and answer and reset empty.
 */
#include "systemstore/Prompts.h"

#include <utility>

#include "foundation/FoundationStandIn.h"

namespace systemstore {
namespace {

foundation::Result<void> writeDecision(Connection& connection, Decision decision) {
  return connection.write([&]() -> foundation::Result<void> {
    auto statement = connection.prepare("UPDATE decision SET state = ?1 WHERE only = 1");
    if (!statement) return statement.error();
    return statement.value().bind(1, static_cast<std::int64_t>(decision)).run();
  });
}

}  // namespace

foundation::Result<Decision> readDecision(Connection& connection) {
  auto statement = connection.prepare("SELECT state FROM decision WHERE only = 1");
  if (!statement) return statement.error();
  auto row = statement.value().step();
  if (!row) return row.error();
  // A missing row counts as 0, not determined, and so does an unknown number further down.
  const std::int64_t state = row.value() ? statement.value().integer(0) : 0;
  if (state == static_cast<std::int64_t>(Decision::granted)) return Decision::granted;
  if (state == static_cast<std::int64_t>(Decision::denied)) return Decision::denied;
  return Decision::notDetermined;
}

void Prompts::request(const std::shared_ptr<Store>& store, Answer answer) {
  store->async([this, store, answer = std::move(answer)](foundation::Result<Connection*> connection) mutable {
    auto decision = connection ? readDecision(*connection.value()) : foundation::Result<Decision>(connection.error());
    if (!decision) {
      store->answer([answer, error = decision.error()] { answer(false, error); });
      return;
    }
    if (decision.value() != Decision::notDetermined) {
      const bool granted = decision.value() == Decision::granted;
      store->answer([answer, granted] { answer(granted, std::nullopt); });
      return;
    }
    // The person answers at once when the app says how.
    const auto automatic = foundation::standin::permissionPromptAnswer();
    if (automatic != foundation::standin::PromptAnswer::none) {
      // This runs inside a store job and decide queues another, so the write starts after this job
      // has ended.
      decide({store, std::move(answer)}, automatic == foundation::standin::PromptAnswer::grant, std::nullopt);
      return;
    }
    std::lock_guard lock(mutex_);
    waiting_.push_back({store, std::move(answer)});
  });
}

std::size_t Prompts::pending() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void Prompts::answer(bool granted, std::optional<foundation::Error> error) {
  std::vector<Waiting> waiting;
  {
    std::lock_guard lock(mutex_);
    // The list is emptied in one step under the lock and decided after its release, so a request
    // arriving meanwhile waits for the next answer.
    waiting = std::exchange(waiting_, {});
  }
  for (Waiting& prompt : waiting) decide(std::move(prompt), granted, error);
}

void Prompts::reset() {
  std::lock_guard lock(mutex_);
  waiting_.clear();
}

// Records the decision through the store that asked, then answers.
void Prompts::decide(Waiting waiting, bool granted, std::optional<foundation::Error> error) {
  auto store = waiting.store;
  store->async([store, answer = std::move(waiting.answer), granted,
                error = std::move(error)](foundation::Result<Connection*> connection) {
    foundation::Result<void> recorded =
        connection ? writeDecision(*connection.value(), granted ? Decision::granted : Decision::denied)
                   : foundation::Result<void>(connection.error());
    // The outcome was not stored, so even a grant is answered as false, with the write's error.
    if (!recorded) {
      store->answer([answer, failure = recorded.error()] { answer(false, failure); });
      return;
    }
    store->answer([answer, granted, error] { answer(granted, error); });
  });
}

}  // namespace systemstore
