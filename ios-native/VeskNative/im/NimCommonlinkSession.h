// One reconnecting, logged-in NetEase IM link with blocking request/reply.
// The worker dials the endpoints in cycles, performs the RSA/RC4 handshake,
// sends the login, keeps the link alive with heartbeats, matches replies to
// requests by serial, expires requests that wait too long, hands every other
// packet to the owner and backs off (1, 2, 4, 8, 16, then 30 s) between
// cycles until the session is destroyed.
//
// Status states posted through onStatus: "connecting" (a cycle starts),
// "error" with tag + ": " + description (a cycle ended with an error),
// "reconnecting" (before the back-off) and "disconnected" (the worker ended).
// A login is reported through onConnected instead. All three callbacks run on
// the main queue and are dropped once the session is gone.
//
// Errors (NimException, domain "NimCommonlink"):
//   -1 "云信连接已关闭"        pending requests at destroy
//   -2 "云信连接尚未就绪"      a request while the link is not logged in
//   -3 tag " 请求超时（s/c）"  the waiting thread gave up by itself
//   -5 tag " 连接已断开"       pending requests when a cycle ends
//   -6 tag " 请求超时"         a pending request passed its deadline
//   -7 tag " 连接已断开"       the peer closed the connection
//   -8 tag " 协议数据无效"     the received stream can never form a frame
//   -9 tag " 握手超时"         no handshake reply within its deadline
//   -10 tag " 登录超时"        no login reply within its deadline
//   result code, tag " 握手失败：" / " 登录失败：" + code  refused handshake or login
// A write that runs out of time fails with the socket's write error and ends
// the cycle with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Dispatch.h"
#include "im/NimError.h"
#include "im/NimProtocol.h"
#include "im/NimStopSignal.h"
#include "im/NimTiming.h"

namespace vesk::im {

class NimTcpSocket;

class NimCommonlinkSession : public std::enable_shared_from_this<NimCommonlinkSession> {
 public:
  struct Endpoint {
    std::string host;
    int port = 0;
    bool operator==(const Endpoint&) const = default;
  };

  using OnConnected = std::function<void()>;
  using OnPacket = std::function<void(const NimProtocol::Packet&)>;
  using OnStatus = std::function<void(const std::string& state, const std::optional<std::string>& detail)>;

  struct Options {
    NimProtocol::Bytes loginPacket;  // a whole frame, sent unchanged
    int loginServiceId = 0;
    int loginCommandId = 0;
    std::string tag;  // "NIM" or "QChat"; begins every error text
    std::vector<Endpoint> endpoints;  // the first address first
    bool embedLoginInHandshake = false;
    OnConnected onConnected;
    OnPacket onPacket;
    OnStatus onStatus;
    dispatch::QueuePtr workerQueue;
  };

  // How the dial list resolves a host: the system resolver's first IPv4
  // address ("" for none) and the DNS-over-HTTPS lookup.
  struct Resolvers {
    std::function<std::string(const std::string& host)> system;
    std::function<std::optional<std::string>(std::string_view host)> dns;
    // The system's, each giving up at once when `stop` is raised.
    static Resolvers standard(std::shared_ptr<const NimStopSignal> stop = nullptr);
  };

  static constexpr const char* kDomain = "NimCommonlink";

  // A new session, stopped.
  static std::shared_ptr<NimCommonlinkSession> make(Options options);

  // The serial utility queue "com.mr3t.dadezuv.nim." + tag + "." + a new UUID.
  static dispatch::QueuePtr makeWorkerQueue(const std::string& tag);

  // Dial targets of one cycle: per endpoint, by name first when the system
  // address is usable, else by the DNS-over-HTTPS address first; empty hosts,
  // ports outside 1..65535 and repeats are skipped.
  static std::vector<Endpoint> buildTargets(const std::vector<Endpoint>& endpoints, const Resolvers& resolvers);

  NimCommonlinkSession(const NimCommonlinkSession&) = delete;
  NimCommonlinkSession& operator=(const NimCommonlinkSession&) = delete;
  ~NimCommonlinkSession();

  // Starts the worker when stopped; does nothing while it runs.
  void connect();
  // Stops the session, closes the connection and fails every pending request
  // with -1. The worker ends at once, whatever it waits for, and posts
  // "disconnected".
  void destroy();
  // True while running, logged in and the socket is open.
  bool connected() const;
  // Sends one request and blocks until its reply (whatever its result code)
  // or an error. Never call it on the main queue.
  NimProtocol::Packet request(int serviceId, int commandId, NimProtocol::ByteView body, std::int64_t timeoutMs);

  // Worker loops that have not ended yet, in the whole process (for tests
  // that must not leave one behind).
  static std::size_t workersRunning();

 private:
  class RequestOutcome;
  struct Pending {
    std::int64_t deadlineMs = 0;
    std::shared_ptr<RequestOutcome> outcome;
  };
  struct ConnectionState;

  explicit NimCommonlinkSession(Options options);

  using StopPtr = std::shared_ptr<const NimStopSignal>;

  void runWorker(const StopPtr& stop);
  // Runs one connection cycle; answers whether the cycle had a logged-in link.
  bool runCycle(const StopPtr& stop);
  // Returns only when the session was stopped; throws when the connection fails.
  void openConnection(const Endpoint& target, const StopPtr& stop);
  void serveConnection(ConnectionState& connection);
  // Fails the attempt when the peer has not answered the current phase in time.
  void checkPhaseDeadline(const ConnectionState& connection) const;
  void handlePacket(ConnectionState& connection, const NimProtocol::Packet& packet);
  void answerHandshake(ConnectionState& connection, const NimProtocol::Packet& packet);
  void answerLogin(ConnectionState& connection, const NimProtocol::Packet& packet);
  void heartbeatIfDue(ConnectionState& connection);
  void expirePending();
  void rejectPending(const NimError& error);
  void backOff(bool cycleHadSession, const NimStopSignal& stop);
  // Under the write lock, while `socket` is the current connection: makes the
  // encrypted frame under lock_ (nothing: skip) and writes it after releasing
  // lock_. Answers whether a frame was written.
  bool writeOnCurrent(const std::shared_ptr<NimTcpSocket>& socket,
                      const std::function<std::optional<NimProtocol::Bytes>()>& frame);
  int takeSerial();  // under lock_; skips serials of pending requests
  bool isStopped() const;
  NimException error(std::int64_t code, const std::string& description) const;

  void post(std::function<void(NimCommonlinkSession&)> call);
  void postStatus(std::string state, std::optional<std::string> detail = std::nullopt);

  const NimProtocol::Bytes loginPacket_;
  const int loginServiceId_;
  const int loginCommandId_;
  const std::string tag_;
  const OnConnected onConnected_;
  const OnPacket onPacket_;
  const OnStatus onStatus_;
  const bool embedLoginInHandshake_;
  const std::vector<Endpoint> endpoints_;
  const dispatch::QueuePtr workerQueue_;
  const NimTiming timing_;

  std::mutex writeLock_;     // encrypt-and-write order; taken before lock_
  mutable std::mutex lock_;  // everything below
  bool stopped_ = true;
  std::shared_ptr<NimStopSignal> stop_;  // of the current run; raised by destroy
  bool loggedIn_ = false;
  bool attemptHadSession_ = false;
  int serial_ = 1;
  std::shared_ptr<NimTcpSocket> socket_;
  std::unique_ptr<NimProtocol::Rc4Stream> encryptor_;
  std::map<int, Pending> pending_;
  int reconnectAttempt_ = 0;
};

}  // namespace vesk::im
