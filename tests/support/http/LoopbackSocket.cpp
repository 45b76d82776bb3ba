/*
 * Lets one thread block in accept while another ends that wait. The listener polls its socket
 * together with a pipe, and stopping writes a byte to the pipe, so the waiting thread returns
 * without the socket being closed under it. Accepted descriptors pass to the caller, which has to
 * close them.
 */
#include "http/LoopbackSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vesk::httptest {

int boundLoopbackSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  socklen_t length = sizeof address;
  // The bind asked for port 0, so only now can the number the kernel picked be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

Listener::Listener(int backlog) {
  fd_ = boundLoopbackSocket(port_);
  if (::listen(fd_, backlog) != 0) throw std::runtime_error("listen");
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

Listener::~Listener() {
  // This does not wait for a thread still inside accept; the owner must join it before the
  // descriptors below are closed.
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
    // The byte is never read, so the pipe stays readable and later calls return nothing too, even
    // with clients still queued.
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

bool writeFully(int fd, std::span<const std::uint8_t> bytes) {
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
  // Linger on with zero seconds: unsent data is dropped rather than delivered before the
  // connection ends.
  linger option{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  // Disconnecting an established TCP socket sends RST and keeps the number.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(fd, &unspecified, sizeof unspecified);
}

}  // namespace vesk::httptest
