// Loopback sockets for the test servers: a listener on 127.0.0.1 whose
// accept can be stopped, full blocking writes and connection resets.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace vesk::httptest {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// A TCP socket bound to 127.0.0.1 on a free port; `port` receives the number.
int boundLoopbackSocket(int& port);

class Listener {
 public:
  explicit Listener(int backlog = 64);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // The next connection's descriptor, or nothing once stop() was called.
  std::optional<int> accept();
  void stop();

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
};

// Blocking write of every byte (no SIGPIPE); false when the peer is gone.
bool writeFully(int fd, std::span<const std::uint8_t> bytes);

// Resets the connection (RST) without releasing the descriptor.
void resetConnection(int fd);

}  // namespace vesk::httptest
