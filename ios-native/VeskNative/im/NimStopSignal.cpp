#include "im/NimStopSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vesk::im {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFlagStepMs = 50;

// Milliseconds left until `until` for poll (-1: without limit).
int pollTimeout(const std::optional<Clock::time_point>& until) {
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

NimStopSignal::NimStopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NimStopSignal::~NimStopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void NimStopSignal::raise() {
  if (raised_.exchange(true)) return;
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // The counter never reaches its limit with a single write.
  [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
}

bool NimStopSignal::waitFor(std::optional<std::chrono::milliseconds> timeout) const {
  return waitForEither(*this, nullptr, timeout);
}

bool NimStopSignal::waitForEither(const NimStopSignal& awaited, const NimStopSignal* stop,
                                  std::optional<std::chrono::milliseconds> timeout) {
  std::optional<Clock::time_point> until;
  if (timeout) until = Clock::now() + *timeout;
  pollfd watched[2] = {{awaited.fd(), POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
  for (;;) {
    if (stop && stop->raised()) return false;
    if (awaited.raised()) return true;
    int wait = pollTimeout(until);
    if (until && wait == 0) return awaited.raised();
    // poll skips a negative descriptor; a signal without one is seen by the
    // flag checks, which then run every short step.
    if (watched[0].fd < 0 || (stop && watched[1].fd < 0)) wait = wait < 0 ? kFlagStepMs : std::min(wait, kFlagStepMs);
    if (::poll(watched, 2, wait) < 0 && errno != EINTR) return awaited.raised();
  }
}

}  // namespace vesk::im
