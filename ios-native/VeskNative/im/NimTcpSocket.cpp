#include "im/NimTcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "im/NimError.h"

namespace vesk::im {
namespace {

constexpr const char* kDomain = "NimTcpSocket";

NimException errnoError(int code, const char* what) {
  return NimException(kDomain, code, std::string(what) + " (errno=" + std::to_string(code) + ")");
}

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

AddressList resolve(const std::string& host, const char* service, int family, int& status) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  status = getaddrinfo(host.c_str(), service, &hints, &list);
  return AddressList(status == 0 ? list : nullptr, freeaddrinfo);
}

void enableOption(int fd, int level, int option) {
  int on = 1;
  setsockopt(fd, level, option, &on, sizeof on);
}

// 0 when the non-blocking socket connected within the time-out, else the
// attempt's errno.
int connectWithin(int fd, const addrinfo& address, std::int32_t timeoutMs) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd waiting{fd, POLLOUT, 0};
  if (::poll(&waiting, 1, timeoutMs) <= 0) return ETIMEDOUT;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

class NimTcpSocket::Use {
 public:
  explicit Use(NimTcpSocket& socket) : socket_(socket) {
    std::lock_guard guard(socket_.lock_);
    fd_ = socket_.fd_;
    if (fd_ >= 0) ++socket_.users_;
  }
  ~Use() {
    if (fd_ < 0) return;
    int release = -1;
    {
      std::lock_guard guard(socket_.lock_);
      if (--socket_.users_ == 0) std::swap(release, socket_.closePending_);
    }
    if (release >= 0) ::close(release);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  int fd() const { return fd_; }

 private:
  NimTcpSocket& socket_;
  int fd_;
};

NimTcpSocket::~NimTcpSocket() { close(); }

void NimTcpSocket::connect(const std::string& host, int port, std::int32_t timeoutMs) {
  int status = 0;
  AddressList addresses = resolve(host, std::to_string(port).c_str(), AF_UNSPEC, status);
  if (!addresses) {
    if (status == 0) status = EAI_NONAME;
    throw NimException(kDomain, status, std::string("DNS 解析失败: ") + gai_strerror(status));
  }
  connect(addresses.get(), host, port, timeoutMs);
}

void NimTcpSocket::connect(const addrinfo* addresses, const std::string& host, int port, std::int32_t timeoutMs) {
  int lastError = ECONNREFUSED;
  for (const addrinfo* address = addresses; address; address = address->ai_next) {
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) continue;
    // No SO_NOSIGPIPE here: writes pass MSG_NOSIGNAL instead.
    enableOption(fd, IPPROTO_TCP, TCP_NODELAY);
    enableOption(fd, SOL_SOCKET, SO_KEEPALIVE);
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int error = connectWithin(fd, *address, timeoutMs);
    if (error == 0) {
      fcntl(fd, F_SETFL, flags);
      std::lock_guard guard(lock_);
      fd_ = fd;
      return;
    }
    lastError = error;
    ::close(fd);
  }
  throw NimException(kDomain, lastError,
                     "TCP 连接失败 (" + host + ":" + std::to_string(port) + ", errno=" + std::to_string(lastError) + ")");
}

std::optional<NimTcpSocket::Bytes> NimTcpSocket::readChunk(std::size_t maxBytes, int timeoutMs) {
  Use use(*this);
  if (use.fd() < 0) return Bytes{};
  pollfd waiting{use.fd(), POLLIN, 0};
  int ready = ::poll(&waiting, 1, timeoutMs);
  if (ready == 0) return std::nullopt;
  if (ready < 0) {
    if (errno == EINTR) return std::nullopt;
    throw errnoError(errno, "读取等待失败");
  }
  Bytes buffer(maxBytes);
  ssize_t received = ::recv(use.fd(), buffer.data(), buffer.size(), 0);
  if (received >= 0) {
    buffer.resize(static_cast<std::size_t>(received));
    return buffer;
  }
  if (errno == EINTR || errno == EAGAIN) return std::nullopt;
  throw errnoError(errno, "读取失败");
}

void NimTcpSocket::writeAll(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::lock_guard sending(sendLock_);
  Use use(*this);
  if (use.fd() < 0) throw NimException(kDomain, -1, "连接已关闭");
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t result = ::send(use.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (result > 0) {
      sent += static_cast<std::size_t>(result);
    } else if (errno != EINTR) {
      throw errnoError(errno, "发送数据失败");
    }
  }
}

void NimTcpSocket::close() {
  int release = -1;
  {
    std::lock_guard guard(lock_);
    if (fd_ < 0) return;
    // Shut down while the number is still ours, then release it now or, when
    // a read or write is inside a call with it, when the last one leaves.
    ::shutdown(fd_, SHUT_RDWR);
    if (users_ > 0) {
      closePending_ = fd_;
    } else {
      release = fd_;
    }
    fd_ = -1;
  }
  if (release >= 0) ::close(release);
}

int NimTcpSocket::fd() const {
  std::lock_guard guard(lock_);
  return fd_;
}

std::string NimTcpSocket::systemIpv4(const std::string& host) {
  int status = 0;
  AddressList addresses = resolve(host, nullptr, AF_INET, status);
  if (!addresses || addresses->ai_family != AF_INET) return "";
  char text[INET_ADDRSTRLEN];
  const auto* address = reinterpret_cast<const sockaddr_in*>(addresses->ai_addr);
  if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) return "";
  return text;
}

}  // namespace vesk::im
