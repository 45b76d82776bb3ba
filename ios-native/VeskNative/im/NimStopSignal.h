// A one-way signal that blocking waits can watch: once raised it stays
// raised. It is an eventfd, so a poll can wait on it beside a socket and a
// stop wakes the poll at once. Any thread may raise or wait.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace vesk::im {

class NimStopSignal {
 public:
  NimStopSignal();
  ~NimStopSignal();
  NimStopSignal(const NimStopSignal&) = delete;
  NimStopSignal& operator=(const NimStopSignal&) = delete;

  void raise();
  bool raised() const { return raised_.load(); }
  // The descriptor that becomes readable once raised (-1 when the system
  // had none to give; waits then only see the flag when they wake).
  int fd() const { return fd_; }

  // Waits up to `timeout` (none: without limit); true when raised.
  bool waitFor(std::optional<std::chrono::milliseconds> timeout) const;

  // Waits until `awaited` or `stop` (may be null) is raised, or `timeout`
  // passes (none: without limit); true when `awaited` was raised and `stop`
  // was not.
  static bool waitForEither(const NimStopSignal& awaited, const NimStopSignal* stop,
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};

}  // namespace vesk::im
