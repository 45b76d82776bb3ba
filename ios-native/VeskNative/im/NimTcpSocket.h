// The blocking TCP connection under every IM link. One thread reads (the
// owner's worker), any thread may write (one at a time), any thread may
// close. Errors are NimException of the domain "NimTcpSocket" whose codes are
// this system's errno numbers (resolver codes for name failures):
//
//   name not resolved      resolver code  "DNS 解析失败: " + resolver message
//   no address connected   last errno     "TCP 连接失败 (host:port, errno=N)"
//                          (ETIMEDOUT on time-out, ECONNREFUSED when no socket could be made)
//   poll failed (read)     errno          "读取等待失败 (errno=N)"
//   receive failed         errno          "读取失败 (errno=N)"
//   write when closed      -1             "连接已关闭"
//   send failed            errno          "发送数据失败 (errno=N)"
//                          (ETIMEDOUT when the write did not finish in time)
//   stopped while connecting ECANCELED    "TCP 连接失败 (host:port, errno=N)"
//
// A failed read or write leaves the socket open; the owner closes it. A
// write that runs out of time has left part of a frame on the wire, so it
// also shuts the connection down, and every later readChunk and writeAll
// throws the same write error: the link ends as a write failure.
//
// Every wait (the name lookup, connecting, reading, writing) also ends when
// the socket's stop signal is raised.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "im/NimError.h"
#include "im/NimStopSignal.h"

namespace vesk::im {

class NimTcpSocket {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit NimTcpSocket(std::shared_ptr<const NimStopSignal> stop = nullptr);
  NimTcpSocket(const NimTcpSocket&) = delete;
  NimTcpSocket& operator=(const NimTcpSocket&) = delete;
  // Closes the descriptor if the owner has not (owners close before letting go).
  ~NimTcpSocket();

  // Resolves host and port (any family) and tries each address in the
  // resolver's order, each with `timeoutMs` to connect. Throws on failure,
  // leaving the socket closed. The lookup runs on a thread of its own, so a
  // stop does not wait for it.
  void connect(const std::string& host, int port, std::int32_t timeoutMs);

  // The same over an address list resolved elsewhere; host and port only
  // label the error text.
  void connect(const addrinfo* addresses, const std::string& host, int port, std::int32_t timeoutMs);

  // Waits up to `timeoutMs` for data:
  //   std::nullopt        nothing yet (time-out, interrupted or stopped): call again;
  //   empty Bytes         the connection is closed (by the peer or by close());
  //   non-empty Bytes     up to maxBytes bytes received.
  // Throws when poll or receive fails, or the write error once a write ran
  // out of time. On a closed socket it returns the closed outcome at once.
  std::optional<Bytes> readChunk(std::size_t maxBytes, int timeoutMs);

  // The same into the caller's buffer, for readers that keep one: nothing
  // yet, 0 when closed, else the bytes received at the buffer's start.
  std::optional<std::size_t> readSome(std::span<std::uint8_t> buffer, int timeoutMs);

  // Hands every byte to the system (waiting while the send buffer is full,
  // `timeoutMs` at most for the whole write, negative: no limit) under the send lock; never
  // raises SIGPIPE. Empty input returns at once, even on a closed socket.
  // Throws -1 "连接已关闭" when closed or stopped, or the send error.
  void writeAll(std::span<const std::uint8_t> bytes, std::int32_t timeoutMs = -1);

  // Shuts the connection down both ways, which wakes a reader blocked in
  // readChunk, and releases the descriptor. Any thread, any number of times.
  // The descriptor number is released only once no read or write is inside a
  // system call with it, so a concurrent open cannot reuse it under them.
  void close();

  // The descriptor, -1 when not connected or closed.
  int fd() const;

  // The system resolver's first IPv4 address of `host` as dotted-quad text,
  // or "" when there is none or `stop` was raised first. Blocks.
  static std::string systemIpv4(const std::string& host, const NimStopSignal* stop = nullptr);

 private:
  // Keeps the descriptor from being released while a system call uses it.
  class Use;

  // Records a write that ran out of time and shuts the connection down.
  void failWriting(NimError failure, int fd);
  // Later reads and writes report that write's error.
  void throwIfWriteFailed() const;

  const std::shared_ptr<const NimStopSignal> stop_;
  mutable std::mutex lock_;  // guards fd_, users_, closePending_, writeFailure_
  std::mutex sendLock_;      // one write at a time; taken before lock_
  int fd_ = -1;
  int users_ = 0;            // reads and writes holding the descriptor
  int closePending_ = -1;    // closed while in use: released by the last user
  std::optional<NimError> writeFailure_;  // a write that ran out of time
};

}  // namespace vesk::im
