/*
 * Opens a TCP connection and reads and writes it with time-outs, while an optional stop signal can
 * cut the waits short. A connect resolves the name, tries the addresses in turn and stores the
 * first descriptor that connects. Reads and writes then borrow that descriptor through a counted
 * guard, so a close from another thread can shut the connection down at once and still release the
 * number only after the last borrower has left. A write that runs out of time leaves a lasting
 * failure, which later reads and writes throw. One lock guards the descriptor, the count and that
 * failure; a second admits one writer at a time.
 */
#include "im/NimTcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "im/NimError.h"

namespace vesk::im {
namespace {

constexpr const char* kDomain = "NimTcpSocket";

NimException errnoError(int code, const char* what) {
  return NimException(kDomain, code, std::string(what) + " (errno=" + std::to_string(code) + ")");
}

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;
using Clock = std::chrono::steady_clock;

// One name lookup. getaddrinfo cannot be interrupted, so it runs on a thread
// of its own that holds this until it ends; a stopped caller just leaves.
struct Lookup {
  NimStopSignal done;
  int status = 0;
  AddressList list{nullptr, freeaddrinfo};
};

void lookUp(Lookup& lookup, const std::string& host, const std::string& service, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  lookup.status = getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &list);
  if (lookup.status == 0) lookup.list.reset(list);
  // Must come last: the waiting caller reads status and list without a lock once this is raised.
  lookup.done.raise();
}

// The finished lookup, or nullptr when `stop` was raised first.
std::shared_ptr<Lookup> resolve(const std::string& host, const std::string& service, int family,
                                const NimStopSignal* stop) {
  auto lookup = std::make_shared<Lookup>();
  if (!stop) {
    lookUp(*lookup, host, service, family);
    return lookup;
  }
  try {
    // The thread has its own copies of the arguments and a share in the lookup, so it can finish
    // and free the result after a stopped caller has left.
    std::thread([lookup, host, service, family] { lookUp(*lookup, host, service, family); }).detach();
  } catch (const std::system_error&) {
    lookUp(*lookup, host, service, family);  // no thread to be had: wait for it here
  }
  if (!NimStopSignal::waitForEither(lookup->done, stop)) return nullptr;
  return lookup;
}

void enableOption(int fd, int level, int option) {
  int on = 1;
  setsockopt(fd, level, option, &on, sizeof on);
}

int stopFd(const NimStopSignal* stop) { return stop ? stop->fd() : -1; }

bool isRaised(const NimStopSignal* stop) { return stop && stop->raised(); }

// 0 when the non-blocking socket connected within the time-out, else the
// attempt's errno (ECANCELED when stopped).
int connectWithin(int fd, const addrinfo& address, std::int32_t timeoutMs, const NimStopSignal* stop) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (isRaised(stop)) return ECANCELED;
    // Measured against a fixed deadline, so interrupted polls do not lengthen the wait. Rounding
    // up keeps a last fraction of a millisecond from counting as zero.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd waiting[2] = {{fd, POLLOUT, 0}, {stopFd(stop), POLLIN, 0}};
    const int ready = ::poll(waiting, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return errno;
    if (ready > 0 && waiting[0].revents != 0) break;
  }
  // A writable socket only means that the attempt has ended; SO_ERROR tells whether it succeeded
  // (0) or why it did not.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

// Marks a call that is using the descriptor. While the count is above zero, close() only parks the
// number in closePending_ and the last Use to go releases it; otherwise the system could hand the
// same number to another file in mid-call.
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

NimTcpSocket::NimTcpSocket(std::shared_ptr<const NimStopSignal> stop) : stop_(std::move(stop)) {}

NimTcpSocket::~NimTcpSocket() { close(); }

void NimTcpSocket::connect(const std::string& host, int port, std::int32_t timeoutMs) {
  const std::shared_ptr<Lookup> lookup = resolve(host, std::to_string(port), AF_UNSPEC, stop_.get());
  // The overload throws when it gets no addresses, so the lines below never see a null lookup.
  if (!lookup) connect(nullptr, host, port, timeoutMs);  // stopped: fails as cancelled
  if (!lookup->list) {
    const int status = lookup->status == 0 ? EAI_NONAME : lookup->status;
    throw NimException(kDomain, status, std::string("DNS 解析失败: ") + gai_strerror(status));
  }
  connect(lookup->list.get(), host, port, timeoutMs);
}

// Tries the addresses in the resolver's order. Each one gets the full time-out: three that never
// answer, at 5000 ms, take about 15 seconds.
void NimTcpSocket::connect(const addrinfo* addresses, const std::string& host, int port, std::int32_t timeoutMs) {
  int lastError = isRaised(stop_.get()) ? ECANCELED : ECONNREFUSED;
  for (const addrinfo* address = addresses; address && !isRaised(stop_.get()); address = address->ai_next) {
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) continue;
    // No SO_NOSIGPIPE here: writes pass MSG_NOSIGNAL instead.
    enableOption(fd, IPPROTO_TCP, TCP_NODELAY);
    enableOption(fd, SOL_SOCKET, SO_KEEPALIVE);
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int error = connectWithin(fd, *address, timeoutMs, stop_.get());
    if (error == 0) {
      // The earlier flags return once connected; from here on the waiting is done by poll, and
      // writeAll asks for non-blocking sends itself.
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
  Bytes buffer(maxBytes);
  const std::optional<std::size_t> received = readSome(buffer, timeoutMs);
  if (!received) return std::nullopt;
  buffer.resize(*received);
  return buffer;
}

// Gives nullopt when there is nothing to read yet, be it a time-out, an interruption or a stop,
// and 0 when the connection has ended. The buffer must not be empty, since a zero-length recv also
// gives 0.
std::optional<std::size_t> NimTcpSocket::readSome(std::span<std::uint8_t> buffer, int timeoutMs) {
  Use use(*this);
  throwIfWriteFailed();
  if (use.fd() < 0) return 0;
  pollfd waiting[2] = {{use.fd(), POLLIN, 0}, {stopFd(stop_.get()), POLLIN, 0}};
  int ready = ::poll(waiting, 2, timeoutMs);
  if (ready < 0) {
    if (errno == EINTR) return std::nullopt;
    throw errnoError(errno, "读取等待失败");
  }
  if (ready == 0 || waiting[0].revents == 0) return std::nullopt;
  ssize_t received = ::recv(use.fd(), buffer.data(), buffer.size(), 0);
  if (received > 0) return static_cast<std::size_t>(received);
  if (received == 0) {
    throwIfWriteFailed();  // the shutdown of a write that ran out of time
    return 0;
  }
  if (errno == EINTR || errno == EAGAIN) return std::nullopt;
  throw errnoError(errno, "读取失败");
}

void NimTcpSocket::writeAll(std::span<const std::uint8_t> bytes, std::int32_t timeoutMs) {
  if (bytes.empty()) return;
  // Held for the whole buffer, so the bytes of two writers cannot mix. The failure check follows
  // it so that a writer that queued here sees the time-out of the one before; its own time starts
  // only after the lock is held.
  std::lock_guard sending(sendLock_);
  Use use(*this);
  throwIfWriteFailed();
  if (use.fd() < 0) throw NimException(kDomain, -1, "连接已关闭");
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (isRaised(stop_.get())) throw NimException(kDomain, -1, "连接已关闭");
    ssize_t result = ::send(use.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result > 0) {
      // A send may take only part: when 600 of 1000 bytes are accepted, the next round sends the
      // 400 from offset 600.
      sent += static_cast<std::size_t>(result);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Saved first, because the check below takes a lock and may change errno.
      const int code = errno;
      throwIfWriteFailed();  // a broken pipe after a write that ran out of time
      throw errnoError(code, "发送数据失败");
    }
    const auto left =
        timeoutMs < 0 ? -1 : std::max<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count(), 0);
    // Part of the data may already be out, so the stream cannot be resumed; the failure is stored
    // for later calls and the socket is shut down.
    if (left == 0) {
      NimException failure = errnoError(ETIMEDOUT, "发送数据失败");
      failWriting(failure.error(), use.fd());
      throw failure;
    }
    pollfd waiting[2] = {{use.fd(), POLLOUT, 0}, {stopFd(stop_.get()), POLLIN, 0}};
    // A stop ends this poll early, and the check at the top of the loop then throws.
    if (::poll(waiting, 2, static_cast<int>(left)) < 0 && errno != EINTR) throw errnoError(errno, "发送数据失败");
  }
}

void NimTcpSocket::throwIfWriteFailed() const {
  std::lock_guard guard(lock_);
  if (writeFailure_) throw NimException(*writeFailure_);
}

void NimTcpSocket::failWriting(NimError failure, int fd) {
  {
    std::lock_guard guard(lock_);
    // The first failure is kept, so later calls report the original cause.
    if (!writeFailure_) writeFailure_ = std::move(failure);
  }
  ::shutdown(fd, SHUT_RDWR);  // wakes the reader, which reports the failure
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

// Answers the first IPv4 address as dotted text. A stop, an unknown name and a failed conversion
// all give an empty string, so the caller cannot tell them apart.
std::string NimTcpSocket::systemIpv4(const std::string& host, const NimStopSignal* stop) {
  const std::shared_ptr<Lookup> lookup = resolve(host, "", AF_INET, stop);
  if (!lookup || !lookup->list) return "";
  const addrinfo* addresses = lookup->list.get();
  if (addresses->ai_family != AF_INET) return "";
  char text[INET_ADDRSTRLEN];
  const auto* address = reinterpret_cast<const sockaddr_in*>(addresses->ai_addr);
  if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) return "";
  return text;
}

}  // namespace vesk::im
