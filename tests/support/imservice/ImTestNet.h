// Loopback sockets for the IM test servers: the shared listener and writes,
// a port that refuses, and a listener whose backlog is full so that connects
// to it hang until their time-out.
#pragma once

#include <vector>

#include "http/LoopbackSocket.h"
#include "imservice/ImTestCodec.h"

namespace vesk::imtest {

using httptest::Clock;
using httptest::Listener;
using httptest::Millis;
using httptest::resetConnection;
using httptest::writeFully;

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

}  // namespace vesk::imtest
