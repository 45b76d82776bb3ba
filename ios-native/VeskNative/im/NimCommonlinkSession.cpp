/*
 * Runs one IM link on a single worker: it dials targets in turn, passes each connection through
 * handshake, login and session phases, and hands results to waiting callers or to the main queue.
 * Callers of request() write from their own threads, then sleep on an outcome that the worker,
 * destroy() or a time-out ends. Two locks hold this together: writeLock_ keeps encryption and
 * socket writes in the same order, lock_ guards the shared state, and writeLock_ is taken first
 * when both are needed. Blocking writes and outcome hand-overs happen with lock_ released.
 * Failures inside a connection travel as exceptions up to runCycle, which picks the next target or
 * ends the cycle.
 */
#include "im/NimCommonlinkSession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <utility>

#include "foundation/UUID.h"
#include "im/NimTcpSocket.h"

namespace vesk::im {
namespace {

using NimProtocol::Bytes;
using NimProtocol::ByteView;
using NimProtocol::Packet;

constexpr std::size_t kReadBytes = 8192;
constexpr int kHandshakeService = 1;
constexpr int kHandshakeCommand = 1;
// Sent under kHandshakeService, so only the command number tells a heartbeat from a handshake.
constexpr int kHeartbeatCommand = 2;

// Atomic because the workers of different sessions may start and end on different threads.
std::atomic<std::size_t> gWorkersRunning{0};

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Runs the action on every way out of a scope, exceptions included. Copying is deleted so it runs
// once; the action must not throw, since it runs in a destructor.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F action_;
};

}  // namespace

// The hand-over between the worker (or destroy) and the waiting thread.
class NimCommonlinkSession::RequestOutcome {
 public:
  // The first outcome wins: a reply racing with an expiry or destroy() is settled once, and the
  // later call is ignored.
  void resolve(Packet packet) {
    settle([&] { packet_ = std::move(packet); });
  }
  void reject(NimError error) {
    settle([&] { error_ = std::move(error); });
  }
  // False when the time-out passed before an outcome.
  bool waitFor(dispatch::Duration timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers an outcome that was settled before the wait began, as well as spurious
    // wake-ups.
    return settled_changed_.wait_for(lock, timeout, [&] { return settled_; });
  }
  // The reply, or the stored error thrown; only after waitFor answered true.
  Packet take() {
    // Moves the packet out, so it can be taken once. A stored error is thrown here, on the
    // requesting thread rather than on the worker.
    std::lock_guard lock(mutex_);
    if (error_) throw NimException(*error_);
    return std::move(*packet_);
  }

 private:
  template <class Store>
  void settle(Store store) {
    {
      std::lock_guard lock(mutex_);
      if (settled_) return;
      store();
      settled_ = true;
    }
    // Notified after the mutex is released, so the woken thread does not run straight into a held
    // lock.
    settled_changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable settled_changed_;
  bool settled_ = false;
  std::optional<Packet> packet_;
  std::optional<NimError> error_;
};

// What one connection attempt owns; touched by the worker only.
struct NimCommonlinkSession::ConnectionState {
  enum class Phase { handshake, login, session };

  ConnectionState(ByteView key, std::shared_ptr<const NimStopSignal> stop)
      : socket(std::make_shared<NimTcpSocket>(std::move(stop))), decryptor(key) {}
  // Shared with socket_, so destroy() can close it from another thread while the worker is still
  // reading.
  std::shared_ptr<NimTcpSocket> socket;
  // Stateful: it must see each received byte once and in order, or everything after it decrypts to
  // garbage.
  NimProtocol::Rc4Stream decryptor;
  NimProtocol::FrameSplitter splitter;
  std::int64_t heartbeatClockMs = 0;
  bool loginSent = false;
  Phase phase = Phase::handshake;
  std::int64_t phaseDeadlineMs = 0;  // the peer's answer to the phase is due by then
};

NimCommonlinkSession::Resolvers NimCommonlinkSession::Resolvers::standard(std::shared_ptr<const NimStopSignal> stop) {
  // Both lambdas hold the signal by shared pointer, so it outlives the run that created it if a
  // lookup is still using it.
  return {[stop](const std::string& host) { return NimTcpSocket::systemIpv4(host, stop.get()); },
          [stop](std::string_view host) { return NimProtocol::resolveRealIpv4(host, stop); }};
}

std::shared_ptr<NimCommonlinkSession> NimCommonlinkSession::make(Options options) {
  // The constructor is private, which rules out make_shared. Shared ownership is required because
  // the posted blocks use weak_from_this().
  return std::shared_ptr<NimCommonlinkSession>(new NimCommonlinkSession(std::move(options)));
}

dispatch::QueuePtr NimCommonlinkSession::makeWorkerQueue(const std::string& tag) {
  return dispatch::makeSerialQueue("com.mr3t.dadezuv.nim." + tag + "." + foundation::uuidString(),
                                   dispatch::QoS::utility);
}

std::vector<NimCommonlinkSession::Endpoint> NimCommonlinkSession::buildTargets(
    const std::vector<Endpoint>& endpoints, const Resolvers& resolvers) {
  std::vector<Endpoint> targets;
  std::set<std::string> added;
  // Drops unusable and repeated host:port pairs; the first occurrence keeps its place in the dial
  // order.
  auto add = [&](const std::string& host, int port) {
    if (host.empty() || port < 1 || port > 65535) return;
    if (added.insert(host + ":" + std::to_string(port)).second) targets.push_back({host, port});
  };
  for (const Endpoint& endpoint : endpoints) {
    // For host h on port 443 with system address A and DNS answer B, a usable A gives h:443,
    // B:443, and just h:443 when A equals B. If A is empty, synthetic or bogon, the order turns to
    // B:443, h:443, with the name kept as a last resort.
    const std::string system = resolvers.system(endpoint.host);
    if (!system.empty() && !NimProtocol::isSyntheticOrBogonIpv4(system)) {
      add(endpoint.host, endpoint.port);
      auto dns = resolvers.dns(endpoint.host);
      if (dns && !dns->empty() && *dns != system) add(*dns, endpoint.port);
    } else {
      auto dns = resolvers.dns(endpoint.host);
      if (dns && !dns->empty()) add(*dns, endpoint.port);
      add(endpoint.host, endpoint.port);
    }
  }
  return targets;
}

// timing_ is a copy taken here, so a session keeps the same timings for its whole life.
NimCommonlinkSession::NimCommonlinkSession(Options options)
    : loginPacket_(std::move(options.loginPacket)),
      loginServiceId_(options.loginServiceId),
      loginCommandId_(options.loginCommandId),
      tag_(std::move(options.tag)),
      onConnected_(std::move(options.onConnected)),
      onPacket_(std::move(options.onPacket)),
      onStatus_(std::move(options.onStatus)),
      embedLoginInHandshake_(options.embedLoginInHandshake),
      endpoints_(std::move(options.endpoints)),
      workerQueue_(std::move(options.workerQueue)),
      timing_(NimTiming::current()) {}

NimCommonlinkSession::~NimCommonlinkSession() = default;

void NimCommonlinkSession::connect() {
  StopPtr stop;
  {
    std::lock_guard lock(lock_);
    if (!stopped_) return;
    stopped_ = false;
    reconnectAttempt_ = 0;
    // Each run gets its own signal, because the one raised by destroy() belongs to the run that
    // was ended.
    stop_ = std::make_shared<NimStopSignal>();
    stop = stop_;
  }
  // A session that is gone by the time the worker starts runs nothing; a
  // running worker keeps its session alive.
  workerQueue_->async([weak = weak_from_this(), stop] {
    if (auto self = weak.lock()) self->runWorker(stop);
  });
}

// Takes the state under lock_ and acts on it afterwards; rejectPending locks lock_ itself, so
// calling it inside the block would deadlock. writeLock_ is deliberately not needed, so a write in
// progress cannot hold this up.
void NimCommonlinkSession::destroy() {
  std::shared_ptr<NimTcpSocket> socket;
  std::shared_ptr<NimStopSignal> stop;
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    loggedIn_ = false;
    socket = std::move(socket_);
    stop = std::move(stop_);
    encryptor_.reset();
  }
  if (stop) stop->raise();
  if (socket) socket->close();
  rejectPending(NimError{kDomain, -1, "云信连接已关闭"});
}

bool NimCommonlinkSession::connected() const {
  std::lock_guard lock(lock_);
  return !stopped_ && loggedIn_ && encryptor_ && socket_ && socket_->fd() >= 0;
}

Packet NimCommonlinkSession::request(int serviceId, int commandId, ByteView body, std::int64_t timeoutMs) {
  auto outcome = std::make_shared<RequestOutcome>();
  int serial = 0;
  // Removes this call's entry only. By now the worker may have removed it and the serial may
  // belong to a newer request, hence the comparison of outcomes.
  auto forget = [&] {
    std::lock_guard lock(lock_);
    auto found = pending_.find(serial);
    if (found != pending_.end() && found->second.outcome == outcome) pending_.erase(found);
  };
  {
    // Held from encryption to the end of the write: RC4 output depends on position in the stream,
    // so frames must leave in the order they were encrypted.
    std::lock_guard write(writeLock_);
    std::shared_ptr<NimTcpSocket> socket;
    Bytes frame;
    {
      std::lock_guard lock(lock_);
      if (stopped_ || !loggedIn_ || !socket_ || !encryptor_) throw error(-2, "云信连接尚未就绪");
      serial = takeSerial();
      frame = encryptor_->apply(NimProtocol::makePacket(serviceId, commandId, serial, body));
      // Registered before the write, since the reply can reach the worker before writeAll returns.
      pending_[serial] = Pending{nowMs() + timeoutMs, outcome};
      socket = socket_;
    }
    try {
      socket->writeAll(frame, static_cast<std::int32_t>(timeoutMs));
    } catch (const NimException&) {
      forget();
      throw;
    }
  }
  // The margin lets the worker's own expiry (-6) normally come first; -3 is for when the worker
  // does not get to it. A reply that arrives after the entry is gone is passed to onPacket_ like a
  // push.
  if (!outcome->waitFor(std::chrono::milliseconds(timeoutMs) + timing_.requestWaitMargin)) {
    forget();
    throw error(-3, tag_ + " 请求超时（" + std::to_string(serviceId) + "/" + std::to_string(commandId) + "）");
  }
  return outcome->take();
}

// ---- worker

std::size_t NimCommonlinkSession::workersRunning() { return gWorkersRunning.load(); }

void NimCommonlinkSession::runWorker(const StopPtr& stop) {
  ++gWorkersRunning;
  const ScopeExit leave([] { --gWorkersRunning; });
  // Both checks matter: after destroy() and a quick connect(), stopped_ is false again, but this
  // run's signal stays raised and ends the old worker.
  while (!isStopped() && !stop->raised()) {
    bool hadSession = runCycle(stop);
    if (isStopped()) break;
    backOff(hadSession, *stop);
  }
  postStatus("disconnected");
}

bool NimCommonlinkSession::runCycle(const StopPtr& stop) {
  // Resolved anew for each cycle, so address changes are picked up on reconnect. With no targets
  // the loop is skipped and the cycle ends in "reconnecting" without "connecting" or "error".
  const std::vector<Endpoint> targets = buildTargets(endpoints_, Resolvers::standard(stop));
  std::optional<NimError> cycleError;
  bool hadSession = false;
  for (std::size_t i = 0; i < targets.size() && !isStopped(); ++i) {
    {
      std::lock_guard lock(lock_);
      loggedIn_ = false;
      attemptHadSession_ = false;
    }
    if (i == 0) postStatus("connecting");
    try {
      openConnection(targets[i], stop);
      break;  // stopped
    } catch (const NimException& failure) {
      // Overwritten by each failing target, so the status reports the last failure of the cycle.
      cycleError = failure.error();
      bool attemptHadSession = false;
      bool stopped = false;
      {
        std::lock_guard lock(lock_);
        // Read before it is cleared: it tells a lost session from a target that never logged in.
        attemptHadSession = attemptHadSession_;
        loggedIn_ = false;
        attemptHadSession_ = false;
        stopped = stopped_;
      }
      // An attempt that never logged in tries the next target at once.
      if (!stopped && !attemptHadSession) continue;
      // Reached when the session was stopped or had been logged in. A lost session ends the cycle
      // instead of moving on, so the next one starts again from the first target.
      hadSession = !stopped;
      break;
    }
  }
  // After destroy() neither "error" nor "reconnecting" is posted, and destroy() rejects the
  // pending requests itself.
  if (isStopped()) return false;
  {
    std::lock_guard lock(lock_);
    loggedIn_ = false;
  }
  if (cycleError) postStatus("error", tag_ + ": " + cycleError->description);
  // Replies are tied to the connection that carried the request, so nothing still pending can be
  // answered after a reconnect.
  rejectPending(error(-5, tag_ + " 连接已断开").error());
  postStatus("reconnecting");
  return hadSession;
}

// Failed cycles in a row wait by attempt 0, 1, 2 and so on. A cycle that had a session waits by
// attempt 0 and leaves the counter at 1. Waiting on the signal instead of sleeping lets destroy()
// cut the delay short.
void NimCommonlinkSession::backOff(bool cycleHadSession, const NimStopSignal& stop) {
  int attempt = 0;
  {
    std::lock_guard lock(lock_);
    if (cycleHadSession) reconnectAttempt_ = 0;
    attempt = reconnectAttempt_++;
  }
  stop.waitFor(timing_.backoffDelay(attempt));
}

void NimCommonlinkSession::openConnection(const Endpoint& target, const StopPtr& stop) {
  // A new key for each attempt. Both directions start from it but advance separately, hence two
  // Rc4Stream objects.
  const Bytes key = NimProtocol::randomBytes();
  const Bytes handshake = NimProtocol::makeHandshake(key, embedLoginInHandshake_ ? ByteView(loginPacket_) : ByteView());
  ConnectionState connection(key, stop);
  auto encryptor = std::make_unique<NimProtocol::Rc4Stream>(key);
  // Declared after connection, so it runs while the socket still exists. The comparison keeps it
  // from clearing a socket_ that is no longer its own.
  const ScopeExit cleanup([&] {
    connection.socket->close();
    std::lock_guard lock(lock_);
    loggedIn_ = false;
    if (socket_ == connection.socket) {
      socket_.reset();
      encryptor_.reset();
    }
  });
  // The socket is not yet in socket_, so destroy() cannot close it here; only the stop signal
  // given to it can interrupt the dial.
  connection.socket->connect(target.host, target.port,
                             static_cast<std::int32_t>(timing_.commonlinkConnectTimeout.count()));
  {
    std::lock_guard lock(lock_);
    if (stopped_) return;
    socket_ = connection.socket;
    encryptor_ = std::move(encryptor);
  }
  {
    std::lock_guard write(writeLock_);
    // Bypasses encryptor_, whose stream therefore starts with the login packet. Requests cannot
    // slip in before it because loggedIn_ is still false.
    connection.socket->writeAll(handshake, static_cast<std::int32_t>(timing_.linkWriteTimeout.count()));
  }
  connection.heartbeatClockMs = nowMs();
  connection.phaseDeadlineMs = connection.heartbeatClockMs + timing_.commonlinkHandshakeTimeout.count();
  if (isStopped()) return;
  serveConnection(connection);
}

void NimCommonlinkSession::serveConnection(ConnectionState& connection) {
  // Heartbeats, expiry and phase deadlines are checked between reads, so the poll time bounds how
  // late they can be.
  for (;;) {
    heartbeatIfDue(connection);
    expirePending();
    checkPhaseDeadline(connection);
    std::int64_t poll = timing_.readPoll.count();
    if (connection.phase != ConnectionState::Phase::session) {
      // Wakes just past the deadline instead of a full poll later: with 40 ms left and a longer
      // poll, it waits 41 ms. The lower bound of 1 covers a deadline that has just passed.
      poll = std::clamp<std::int64_t>(connection.phaseDeadlineMs - nowMs() + 1, 1, poll);
    }
    std::optional<Bytes> chunk = connection.socket->readChunk(kReadBytes, static_cast<int>(poll));
    // No value means nothing arrived within the poll; an empty chunk means the peer closed the
    // connection.
    if (!chunk) {
      if (isStopped()) return;
      continue;
    }
    if (chunk->empty()) throw error(-7, tag_ + " 连接已断开");
    connection.decryptor.applyInPlace(*chunk);
    connection.splitter.append(*chunk);
    while (auto packet = connection.splitter.nextPacket()) handlePacket(connection, *packet);
    // Checked after the loop, so whole packets received ahead of the invalid bytes are still
    // handled.
    if (connection.splitter.failed()) throw error(-8, tag_ + " 协议数据无效");
    if (isStopped()) return;
  }
}

void NimCommonlinkSession::checkPhaseDeadline(const ConnectionState& connection) const {
  using Phase = ConnectionState::Phase;
  if (connection.phase == Phase::session || nowMs() < connection.phaseDeadlineMs) return;
  if (connection.phase == Phase::handshake) throw error(-9, tag_ + " 握手超时");
  throw error(-10, tag_ + " 登录超时");
}

// Handshake and login replies are recognised by service and command before any serial lookup.
// Other packets are matched by serial alone. Heartbeat serials are not registered, so an answer to
// one goes to onPacket_.
void NimCommonlinkSession::handlePacket(ConnectionState& connection, const Packet& packet) {
  if (packet.is(kHandshakeService, kHandshakeCommand)) return answerHandshake(connection, packet);
  if (packet.is(loginServiceId_, loginCommandId_)) return answerLogin(connection, packet);
  std::optional<Pending> pending;
  {
    std::lock_guard lock(lock_);
    auto found = pending_.find(packet.serial);
    if (found != pending_.end()) {
      pending = std::move(found->second);
      // Erased under the lock and resolved outside it, so expiry cannot claim the same request
      // too.
      pending_.erase(found);
    }
  }
  if (pending) {
    pending->outcome->resolve(packet);
    return;
  }
  // Copies the packet, because the reference dies with the worker's loop pass, before the main
  // queue runs the block.
  post([packet](NimCommonlinkSession& self) {
    if (self.onPacket_) self.onPacket_(packet);
  });
}

void NimCommonlinkSession::answerHandshake(ConnectionState& connection, const Packet& packet) {
  if (packet.resultCode != NimProtocol::kResultOk) {
    throw error(packet.resultCode, tag_ + " 握手失败：" + std::to_string(packet.resultCode));
  }
  // A repeated handshake reply must not send the login twice.
  if (connection.loginSent) return;
  // The result can be ignored: nothing is written only when this socket is no longer current, and
  // the serving loop then notices the stop.
  writeOnCurrent(connection.socket, [&]() -> std::optional<Bytes> { return encryptor_->apply(loginPacket_); });
  connection.loginSent = true;
  // With the login embedded in the handshake, its reply may already have moved the phase to
  // session; this must not move it back and start a login deadline.
  if (connection.phase == ConnectionState::Phase::handshake) {
    connection.phase = ConnectionState::Phase::login;
    connection.phaseDeadlineMs = nowMs() + timing_.commonlinkLoginTimeout.count();
  }
}

void NimCommonlinkSession::answerLogin(ConnectionState& connection, const Packet& packet) {
  if (packet.resultCode != NimProtocol::kResultOk) {
    throw error(packet.resultCode, tag_ + " 登录失败：" + std::to_string(packet.resultCode));
  }
  connection.phase = ConnectionState::Phase::session;
  {
    std::lock_guard lock(lock_);
    // A second login reply, possible when the login went out both embedded and on its own, must
    // not report onConnected_ again.
    if (loggedIn_) return;
    loggedIn_ = true;
    attemptHadSession_ = true;
    reconnectAttempt_ = 0;
  }
  post([](NimCommonlinkSession& self) {
    if (self.onConnected_) self.onConnected_();
  });
}

void NimCommonlinkSession::heartbeatIfDue(ConnectionState& connection) {
  // Measured from the last heartbeat sent; other traffic does not postpone the next one.
  if (nowMs() - connection.heartbeatClockMs < timing_.heartbeatInterval.count()) return;
  // Until the login, the check repeats on every pass.
  bool sent = writeOnCurrent(connection.socket, [&]() -> std::optional<Bytes> {
    // Runs under lock_, which both loggedIn_ and takeSerial() require.
    if (!loggedIn_) return std::nullopt;
    return encryptor_->apply(NimProtocol::makePacket(kHandshakeService, kHeartbeatCommand, takeSerial(), {}));
  });
  if (sent) connection.heartbeatClockMs = nowMs();
}

bool NimCommonlinkSession::writeOnCurrent(const std::shared_ptr<NimTcpSocket>& socket,
                                          const std::function<std::optional<Bytes>()>& frame) {
  std::lock_guard write(writeLock_);
  std::optional<Bytes> encrypted;
  {
    std::lock_guard lock(lock_);
    // Without the socket check, a worker still finishing an old connection could use up keystream
    // of the new one and break its encryption.
    if (socket_ != socket || !encryptor_) return false;
    encrypted = frame();
  }
  if (!encrypted) return false;
  // A write error is thrown to the caller and, on the worker, ends the connection attempt.
  socket->writeAll(*encrypted, static_cast<std::int32_t>(timing_.linkWriteTimeout.count()));
  return true;
}

void NimCommonlinkSession::expirePending() {
  const std::int64_t now = nowMs();
  std::vector<Pending> expired;
  {
    std::lock_guard lock(lock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      // Strictly less: a request whose deadline equals the current millisecond lives until a later
      // pass.
      if (it->second.deadlineMs < now) {
        expired.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Pending& pending : expired) pending.outcome->reject(error(-6, tag_ + " 请求超时").error());
}

void NimCommonlinkSession::rejectPending(const NimError& failure) {
  std::map<int, Pending> taken;
  {
    std::lock_guard lock(lock_);
    // Swapping empties the map in one step, so each request is rejected by one caller only, and
    // outside the lock.
    taken.swap(pending_);
  }
  for (auto& [serial, pending] : taken) pending.outcome->reject(failure);
}

int NimCommonlinkSession::takeSerial() {
  // After a wrap the counter may reach a request that still waits; its
  // reply must not go to a newer one.
  for (int tried = 0; pending_.contains(serial_) && tried < NimProtocol::kMaxSerial; ++tried) {
    serial_ = NimProtocol::nextSerial(serial_);
  }
  // With serial_ at 5 and request 5 still pending, the loop moves on to 6, which is returned, and
  // 7 is stored for the next call. The bound on tries ends the search even if every serial is
  // taken.
  int serial = serial_;
  serial_ = NimProtocol::nextSerial(serial_);
  return serial;
}

bool NimCommonlinkSession::isStopped() const {
  std::lock_guard lock(lock_);
  return stopped_;
}

NimException NimCommonlinkSession::error(std::int64_t code, const std::string& description) const {
  return NimException(kDomain, code, description);
}

// ---- posting to the owner

void NimCommonlinkSession::post(std::function<void(NimCommonlinkSession&)> call) {
  // Holds the session weakly, so a queued callback does not keep it alive; the lock then keeps it
  // alive for the length of the call.
  dispatch::mainQueue()->async([weak = weak_from_this(), call = std::move(call)] {
    if (auto self = weak.lock()) call(*self);
  });
}

void NimCommonlinkSession::postStatus(std::string state, std::optional<std::string> detail) {
  post([state = std::move(state), detail = std::move(detail)](NimCommonlinkSession& self) {
    if (self.onStatus_) self.onStatus_(state, detail);
  });
}

}  // namespace vesk::im
