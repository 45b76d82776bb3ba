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

// A socket bound to 127.0.0.1 on a free port; `port` receives the number.
int boundSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

Listener::Listener(int backlog) {
  fd_ = boundSocket(port_);
  if (::listen(fd_, backlog) != 0) throw std::runtime_error("listen");
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

Listener::~Listener() {
  stop();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::optional<int> Listener::accept() {
  for (;;) {
    pollfd waiting[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (waiting[1].revents) return std::nullopt;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      int on = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return client;
    }
  }
}

void Listener::stop() {
  char byte = 1;
  [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
}

int refusingPort() {
  int port = 0;
  int fd = boundSocket(port);
  ::close(fd);
  return port;
}

BacklogFullListener::BacklogFullListener() {
  fd_ = boundSocket(port_);
  if (::listen(fd_, 0) != 0) throw std::runtime_error("listen");
  // Connect until one attempt stays unanswered: the queue is then full.
  for (int i = 0; i < 16; ++i) {
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers_.push_back(filler);
    sockaddr_in address = loopback(port_);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd waiting{filler, POLLOUT, 0};
    if (::poll(&waiting, 1, 300) == 0) return;
  }
  throw std::runtime_error("the listen queue never filled");
}

BacklogFullListener::~BacklogFullListener() {
  for (int filler : fillers_) ::close(filler);
  ::close(fd_);
}

bool writeFully(int fd, ByteView bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t result = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (result > 0) {
      sent += static_cast<std::size_t>(result);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

void resetConnection(int fd) {
  linger option{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  // Disconnecting an established TCP socket sends RST and keeps the number.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(fd, &unspecified, sizeof unspecified);
}

}  // namespace vesk::imtest
