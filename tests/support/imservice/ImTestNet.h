// Loopback sockets for the test servers: a listener on 127.0.0.1 whose
// accept can be stopped, a port that refuses, and a listener whose backlog is
// full so that connects to it hang until their time-out.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "imservice/ImTestCodec.h"

namespace vesk::imtest {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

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

// A port of 127.0.0.1 with nobody listening (connects are refused).
int refusingPort();

// Listens with a backlog of 0, never accepts, and keeps its backlog filled
// with connections of its own, so that further connects get no answer.
class BacklogFullListener {
 public:
  BacklogFullListener();
  ~BacklogFullListener();
  BacklogFullListener(const BacklogFullListener&) = delete;
  BacklogFullListener& operator=(const BacklogFullListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Blocking write of every byte (no SIGPIPE); false when the peer is gone.
bool writeFully(int fd, ByteView bytes);

// Resets the connection (RST) without releasing the descriptor.
void resetConnection(int fd);

}  // namespace vesk::imtest
