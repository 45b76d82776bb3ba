// What a store stand-in's test controls hold: its call log, its prompts and
// one planned failure of its next write.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "foundation/Error.h"
#include "systemstore/CallLog.h"
#include "systemstore/Prompts.h"

namespace systemstore {

class Controls {
 public:
  CallLog log;
  Prompts prompts;

  void failNextWrite(foundation::Error error) {
    std::lock_guard lock(mutex_);
    nextFailure_ = std::move(error);
  }
  std::optional<foundation::Error> takeWriteFailure() {
    std::lock_guard lock(mutex_);
    return std::exchange(nextFailure_, std::nullopt);
  }
  // No calls logged, no prompt waiting, no failure planned.
  void reset() {
    log.clear();
    prompts.reset();
    std::lock_guard lock(mutex_);
    nextFailure_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<foundation::Error> nextFailure_;
};

}  // namespace systemstore
