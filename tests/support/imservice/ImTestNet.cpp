/*
 * Provides loopback ports that fail to connect in two ways: one is bound and released without
 * listening, so it refuses; the other stays listening with its queue stuffed, so further connects
 * hang.
 */
#include "imservice/ImTestNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vesk::imtest {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int refusingPort() {
  int port = 0;
  int fd = httptest::boundLoopbackSocket(port);
  ::close(fd);
  return port;
}

BacklogFullListener::BacklogFullListener() {
  fd_ = httptest::boundLoopbackSocket(port_);
  if (::listen(fd_, 0) != 0) throw std::runtime_error("listen");
  // Connect until one attempt stays unanswered: the queue is then full.
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so connect returns at once and the poll below measures the wait.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers_.push_back(filler);
    sockaddr_in address = loopback(port_);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd waiting{filler, POLLOUT, 0};
    // Zero means 300 ms passed without an event, so this connect is hanging; an established or
    // failed one reports an event and the loop tries another.
    if (::poll(&waiting, 1, 300) == 0) return;
  }
  throw std::runtime_error("the listen queue never filled");
}

BacklogFullListener::~BacklogFullListener() {
  for (int filler : fillers_) ::close(filler);
  ::close(fd_);
}

}  // namespace vesk::imtest
