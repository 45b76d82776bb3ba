/*
 * Accepts link connections on loopback, reads the handshake and the ciphered frames, and lets a
 * script answer them. A LinkConnection has two threads: the reader passes bytes through take and
 * takeFrames to the script and then records them, while the writer runs scheduled outputs when
 * they fall due. Sending only queues work, so scripts and tests may do it from their own threads.
 * mutex_ guards the state the threads share, and changed_ announces its changes. A connection is
 * started once, and stop must come before its descriptor is closed.
 */
#include "imservice/ImTestLinkServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vesk::imtest {
namespace {

// A reader waiting for data comes back at least this often, in milliseconds, to notice a pause or
// a reset.
constexpr Millis kReadPoll{50};
constexpr std::size_t kReadBytes = 64 * 1024;

// The standard heap keeps its greatest element in front, so comparing by "later" puts the earliest
// output there. Outputs due at the same instant run in the order they were scheduled.
bool laterOutput(const auto& a, const auto& b) { return a.due != b.due ? a.due > b.due : a.order > b.order; }

}  // namespace

// ---- scripts

void LinkScript::onHandshake(LinkConnection&, const Handshake&) {}
void LinkScript::onFrame(LinkConnection&, const RecordedFrame&) {}

std::shared_ptr<LinkScript> silentScript() { return std::make_shared<LinkScript>(); }

ScriptedLink::ScriptedLink() = default;

ScriptedLink& ScriptedLink::handshakeReply(Reply reply) {
  std::lock_guard lock(mutex_);
  handshakeReply_ = std::move(reply);
  return *this;
}

ScriptedLink& ScriptedLink::reply(int serviceId, int commandId, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[{serviceId, commandId}] = std::move(reply);
  return *this;
}

void ScriptedLink::onHandshake(LinkConnection& connection, const Handshake& handshake) {
  // A malformed handshake gets no reply, as there is no agreed key to cipher one with.
  if (!handshake.ok()) return;
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    reply = handshakeReply_;
  }
  // Stands in as the request, so that the reply carries service 1, command 1 and serial 0.
  answer(connection, Frame{1, 1, 0, 0, 200, {}}, reply);
}

void ScriptedLink::onFrame(LinkConnection& connection, const RecordedFrame& frame) {
  Reply reply;
  {
    // The reply is copied under the lock and sent after it, so a test may change the script while
    // a connection is being served. A command without an entry stays unanswered.
    std::lock_guard lock(mutex_);
    auto found = replies_.find({frame.frame.serviceId, frame.frame.commandId});
    if (found == replies_.end()) return;
    reply = found->second;
  }
  answer(connection, frame.frame, reply);
}

void ScriptedLink::answer(LinkConnection& connection, const Frame& request, const Reply& reply) {
  if (!reply.send) return;
  ServerFrame frame = ServerFrame::replyTo(request, reply.result, reply.body);
  // Replaces the serial of the request, so a test can send a reply that matches no request.
  if (reply.serial) frame.serial = *reply.serial;
  if (reply.compressed) {
    frame.compressed = true;
    frame.body = compressedBody(reply.body);
  }
  for (int i = 0; i < reply.copies; ++i) connection.send(frame, reply.delivery);
}

// ---- connection

LinkConnection::LinkConnection(int fd, int index, std::shared_ptr<LinkScript> script)
    : fd_(fd), index_(index), acceptedAt_(Clock::now()), script_(std::move(script)) {}

// Both threads must have ended before the descriptor is closed, or they could use a number that
// has been given to another socket.
LinkConnection::~LinkConnection() {
  stop();
  ::close(fd_);
}

void LinkConnection::start() {
  std::lock_guard lock(mutex_);
  // After an early stop no thread may start, since nobody would join it.
  if (stopping_) return;
  reader_ = std::thread([this] { readLoop(); });
  writer_ = std::thread([this] { writeLoop(); });
}

// Must not be called from a script callback: those run on the reader thread, which would then join
// itself. The joins happen without the lock because both threads need it to see stopping_. Outputs
// not yet run are dropped.
void LinkConnection::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  // Not started when it was stopped first.
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

std::optional<Handshake> LinkConnection::handshake() const {
  std::lock_guard lock(mutex_);
  return handshake_;
}

bool LinkConnection::waitForHandshake(Millis timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return handshake_.has_value(); });
}

std::vector<RecordedFrame> LinkConnection::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<RecordedFrame> LinkConnection::frames(int serviceId, int commandId) const {
  std::vector<RecordedFrame> found;
  // frames() returns a copy, so moving entries out of it leaves the record untouched.
  for (RecordedFrame& recorded : frames()) {
    if (recorded.frame.serviceId == serviceId && recorded.frame.commandId == commandId) {
      found.push_back(std::move(recorded));
    }
  }
  return found;
}

bool LinkConnection::waitForFrames(std::size_t count, Millis timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

// Returns the first match in order of arrival, including one recorded before the call, or nothing
// on timeout.
std::optional<RecordedFrame> LinkConnection::waitForFrame(int serviceId, int commandId, Millis timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<RecordedFrame> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const RecordedFrame& recorded : frames_) {
      if (recorded.frame.serviceId == serviceId && recorded.frame.commandId == commandId) {
        found = recorded;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Counts deciphered bytes that do not yet make a whole frame. Bytes of an unfinished handshake are
// kept elsewhere and not included.
std::size_t LinkConnection::pendingClientBytes() const {
  std::lock_guard lock(mutex_);
  return splitter_.buffered();
}

bool LinkConnection::peerClosed() const {
  std::lock_guard lock(mutex_);
  return peerClosed_;
}

bool LinkConnection::waitForPeerClose(Millis timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return peerClosed_; });
}

std::size_t LinkConnection::bytesWritten() const {
  std::lock_guard lock(mutex_);
  return bytesWritten_;
}

void LinkConnection::send(const ServerFrame& frame, Delivery delivery) {
  sendBytes(frame.encode(), delivery);
}

// The frames form one buffer, which deliver ciphers and cuts as a whole, so a cut can fall inside
// any of them.
void LinkConnection::sendCoalesced(const std::vector<ServerFrame>& frames, Delivery delivery) {
  Bytes all;
  for (const ServerFrame& frame : frames) all = concat({all, frame.encode()});
  sendBytes(std::move(all), delivery);
}

void LinkConnection::sendBytes(Bytes clear, Delivery delivery) {
  // The bytes are queued in clear and ciphered when delivered. Delays can change the order of
  // outputs, and the RC4 key stream has to follow the order on the wire.
  schedule(delivery.delay, [this, clear = std::move(clear), delivery] { deliver(clear, delivery); });
}

// The budget counts from the moment this action runs, not from the call. Zero closes at once. Only
// the sending side is shut, so client bytes are still read.
void LinkConnection::closeAfter(std::size_t bytes, Delivery delivery) {
  schedule(delivery.delay, [this, bytes] {
    bool closeNow = false;
    {
      std::lock_guard lock(mutex_);
      outputBudget_ = bytes;
      closeNow = bytes == 0 && !outputClosed_;
      if (closeNow) outputClosed_ = true;
    }
    if (closeNow) ::shutdown(fd_, SHUT_WR);
  });
}

void LinkConnection::finish(Delivery delivery) { closeAfter(0, delivery); }

void LinkConnection::reset(Delivery delivery) {
  // The reader resets the socket itself, so that no other thread is inside a
  // call with the descriptor while it changes.
  schedule(delivery.delay, [this] {
    {
      std::lock_guard lock(mutex_);
      outputClosed_ = true;
      resetRequested_ = true;
    }
    changed_.notify_all();
  });
}

// Takes effect when the reader next reaches pauseWhileRequested; bytes that arrive during a poll
// already under way are still taken.
void LinkConnection::stopReading() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void LinkConnection::resumeReading() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  changed_.notify_all();
}

void LinkConnection::schedule(Millis delay, std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    outputs_.push_back(Output{Clock::now() + delay, nextOrder_++, std::move(action)});
    std::push_heap(outputs_.begin(), outputs_.end(), laterOutput<Output, Output>);
  }
  changed_.notify_all();
}

void LinkConnection::writeLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (outputs_.empty()) {
      // After either wait the loop starts over, because an earlier output may have been added or a
      // stop requested.
      changed_.wait(lock);
      continue;
    }
    Clock::time_point due = outputs_.front().due;
    if (Clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    std::pop_heap(outputs_.begin(), outputs_.end(), laterOutput<Output, Output>);
    Output output = std::move(outputs_.back());
    outputs_.pop_back();
    // Actions lock mutex_ themselves and may write or sleep for long, so they run without it.
    lock.unlock();
    output.action();
    lock.lock();
  }
}

void LinkConnection::deliver(Bytes clear, const Delivery& delivery) {
  Bytes wire = clear;
  if (delivery.encrypt) {
    std::lock_guard lock(mutex_);
    // Before a valid handshake there is no cipher and the bytes go out in clear, even with encrypt
    // set.
    if (s2c_) wire = s2c_->apply(clear);
  }
  const std::size_t pieces = static_cast<std::size_t>(std::max(1, delivery.writes));
  // Rounded up, so there may be fewer writes than asked for: 10 bytes in 4 writes go as 3, 3, 3,
  // 1, but 5 bytes as 2, 2, 1. An empty wire gives size 0, and the loop is not entered.
  const std::size_t pieceSize = (wire.size() + pieces - 1) / pieces;
  for (std::size_t at = 0; at < wire.size(); at += pieceSize) {
    if (at > 0) sleepUnlessStopping(delivery.gap);
    writeOut(ByteView(wire).subspan(at, std::min(pieceSize, wire.size() - at)));
  }
}

void LinkConnection::writeOut(ByteView bytes) {
  bool closeAfterwards = false;
  {
    std::lock_guard lock(mutex_);
    if (outputClosed_ || stopping_) return;
    // With a budget of 10, pieces of 6 and 6 go out as 6 and 4, then the sending side is shut.
    // Later output is discarded because outputClosed_ is set. The write itself runs without the
    // lock, so a client that does not read cannot block the accessors.
    if (outputBudget_) {
      bytes = bytes.first(std::min(bytes.size(), *outputBudget_));
      *outputBudget_ -= bytes.size();
      closeAfterwards = *outputBudget_ == 0;
      if (closeAfterwards) outputClosed_ = true;
    }
  }
  if (writeFully(fd_, bytes)) {
    std::lock_guard lock(mutex_);
    bytesWritten_ += bytes.size();
  }
  if (closeAfterwards) ::shutdown(fd_, SHUT_WR);
}

void LinkConnection::sleepUnlessStopping(Millis duration) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, duration, [&] { return stopping_; });
}

// Returns true when the reader may go on. A reset also ends a pause, is done here on the reader
// thread, and counts as the peer having closed.
bool LinkConnection::pauseWhileRequested() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !paused_ || stopping_ || resetRequested_; });
  if (resetRequested_ && !stopping_) {
    resetConnection(fd_);
    peerClosed_ = true;
    lock.unlock();
    changed_.notify_all();
    return false;
  }
  return !stopping_;
}

void LinkConnection::readLoop() {
  std::uint8_t buffer[kReadBytes];
  while (pauseWhileRequested()) {
    pollfd waiting{fd_, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(kReadPoll.count()));
    // Nothing arrived within the poll time, so pause, stop and reset are checked again.
    if (ready == 0) continue;
    ssize_t received = ready > 0 ? ::recv(fd_, buffer, sizeof buffer, 0) : -1;
    if (received <= 0) {
      {
        std::lock_guard lock(mutex_);
        peerClosed_ = true;
      }
      changed_.notify_all();
      return;
    }
    take(ByteView(buffer, static_cast<std::size_t>(received)));
  }
}

// Runs on the reader thread, which alone uses c2s_, so that cipher needs no lock. s2c_ is set
// under the lock because the writer thread ciphers with it.
void LinkConnection::take(ByteView received) {
  const Clock::time_point arrival = Clock::now();
  if (handshakeRead_ && !c2s_) return;  // a malformed handshake: nothing after it is readable
  if (!handshakeRead_) {
    clearHandshakeBytes_.insert(clearHandshakeBytes_.end(), received.begin(), received.end());
    std::size_t consumed = 0;
    auto handshake = readHandshake(clearHandshakeBytes_, consumed);
    // The frame is still incomplete; its bytes stay gathered until the next read.
    if (!handshake) return;
    handshakeRead_ = true;
    if (handshake->ok()) {
      c2s_.emplace(handshake->key);
      std::lock_guard lock(mutex_);
      s2c_.emplace(handshake->key);
    }
    // The ciphers are in place before the script runs, so its reply can be ciphered. The handshake
    // is published afterwards, so a test woken by it finds the script's replies already scheduled.
    script_->onHandshake(*this, *handshake);
    {
      std::lock_guard lock(mutex_);
      handshake_ = *handshake;
    }
    changed_.notify_all();
    if (!c2s_) return;
    // Bytes after the handshake in the same read are already ciphered.
    Bytes rest(clearHandshakeBytes_.begin() + static_cast<std::ptrdiff_t>(consumed), clearHandshakeBytes_.end());
    clearHandshakeBytes_.clear();
    takeFrames(c2s_->apply(rest), arrival);
    return;
  }
  takeFrames(c2s_->apply(received), arrival);
}

void LinkConnection::takeFrames(ByteView clear, Clock::time_point arrival) {
  std::vector<RecordedFrame> arrived;
  {
    std::lock_guard lock(mutex_);
    splitter_.append(clear);
    while (auto raw = splitter_.next()) {
      // The elements of a braced list are evaluated from left to right, so the frame is decoded
      // before its bytes are moved away. One that does not decode is recorded with -1 in its
      // fields and its raw bytes kept.
      arrived.push_back({decodeFrame(*raw).value_or(Frame{-1, -1, -1, -1, 0, {}}), std::move(*raw), arrival});
    }
  }
  for (RecordedFrame& recorded : arrived) {
    // Called without the lock, since a script that sends takes it in schedule. As with the
    // handshake, the frame is recorded only after the script has reacted.
    script_->onFrame(*this, recorded);
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(recorded));
    }
    changed_.notify_all();
  }
}

// ---- server

LinkServer::LinkServer(ScriptFactory factory)
    : factory_(factory ? std::move(factory) : [](int) -> std::shared_ptr<LinkScript> {
        // Without a factory, a connection gets a ScriptedLink of its own with the default replies.
        return std::make_shared<ScriptedLink>();
      }),
      acceptor_([this] { acceptLoop(); }) {}

// Once the acceptor is joined, connections_ no longer grows. The connections are stopped outside
// the lock, so a script that is still running can query the server. One that a test still holds
// stays readable after this.
LinkServer::~LinkServer() {
  listener_.stop();
  acceptor_.join();
  std::vector<std::shared_ptr<LinkConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections = connections_;
  }
  for (auto& connection : connections) connection->stop();
}

std::string LinkServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::size_t LinkServer::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool LinkServer::waitForConnections(std::size_t count, Millis timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connections_.size() >= count; });
}

std::shared_ptr<LinkConnection> LinkServer::connection(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < connections_.size() ? connections_[index] : nullptr;
}

std::vector<Clock::time_point> LinkServer::acceptTimes() const {
  std::lock_guard lock(mutex_);
  std::vector<Clock::time_point> times;
  for (const auto& connection : connections_) times.push_back(connection->acceptedAt());
  return times;
}

void LinkServer::acceptLoop() {
  while (auto fd = listener_.accept()) {
    // Only this thread appends to connections_, so the count is still the right index when the
    // connection is added below.
    int index = static_cast<int>(connectionCount());
    auto connection = std::make_shared<LinkConnection>(*fd, index, factory_(index));
    // Listed before it is served, so whoever sees it served finds it listed.
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);
    }
    changed_.notify_all();
    connection->start();
  }
}

}  // namespace vesk::imtest
