/*
 * Answers the current time from the system clock or from a pinned moment, which a mutex guards for
 * all threads. A pinned clock stands still until it is advanced, pinned again or unpinned.
 */
#include "foundation/Date.h"

#include <mutex>
#include <optional>

#include "foundation/FoundationStandIn.h"

namespace foundation {
namespace {

struct PinnedClock {
  std::mutex mutex;
  std::optional<Date> moment;
};

PinnedClock& pinned() {
  // Never deleted, so the time can still be asked during exit.
  static auto* clock = new PinnedClock();
  return *clock;
}

}  // namespace

Date Date::now() {
  {
    std::lock_guard lock(pinned().mutex);
    if (pinned().moment) return *pinned().moment;
  }
  return Date(std::chrono::system_clock::now());
}

namespace standin {

void pinClock(Date moment) {
  std::lock_guard lock(pinned().mutex);
  pinned().moment = moment;
}

void advanceClock(TimeInterval seconds) {
  std::lock_guard lock(pinned().mutex);
  // Advancing an unpinned clock also pins it, at the present time plus the seconds.
  Date from = pinned().moment.value_or(Date(std::chrono::system_clock::now()));
  pinned().moment = Date(from.time_since_epoch() + Date::duration(seconds));
}

void unpinClock() {
  std::lock_guard lock(pinned().mutex);
  pinned().moment.reset();
}

}  // namespace standin
}  // namespace foundation
