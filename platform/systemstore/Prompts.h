// The person's decision on a store's permission, kept in the store's file
// (the table "decision"), and the prompts that wait for it. The first request
// waits as a prompt until a test answers it, or is answered at once when the
// app set foundation::standin's permission prompt answer; later requests
// answer from the decision.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/Error.h"
#include "systemstore/Store.h"

namespace systemstore {

enum class Decision { notDetermined = 0, denied = 1, granted = 2 };

// For a store's schema.
inline constexpr std::string_view kDecisionTable =
    "CREATE TABLE decision (only INTEGER PRIMARY KEY CHECK (only = 1), state INTEGER NOT NULL)";
inline constexpr std::string_view kDecisionRow = "INSERT INTO decision (only, state) VALUES (1, 0)";

foundation::Result<Decision> readDecision(Connection& connection);

class Prompts {
 public:
  using Answer = std::function<void(bool granted, std::optional<foundation::Error> error)>;

  // Answers on the store's answer queue. A store that cannot be read answers
  // not granted, with its error.
  void request(const std::shared_ptr<Store>& store, Answer answer);

  std::size_t pending() const;
  // The person answers every waiting prompt; the decision is recorded and
  // each answer carries `error`.
  void answer(bool granted, std::optional<foundation::Error> error = std::nullopt);
  // No prompt waits; the waiting ones are dropped.
  void reset();

 private:
  struct Waiting {
    std::shared_ptr<Store> store;
    Answer answer;
  };
  static void decide(Waiting waiting, bool granted, std::optional<foundation::Error> error);

  mutable std::mutex mutex_;
  std::vector<Waiting> waiting_;
};

}  // namespace systemstore
