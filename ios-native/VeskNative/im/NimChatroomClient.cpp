/*
 * Keeps an account in a chatroom over an encrypted TCP link. A worker on a serial queue looks up
 * the address, connects, shakes hands, enters the room and then reads packets until the link fails
 * or the client stops, retrying after a delay if allowed. Other threads send lines and request
 * history on the same socket. lock_ guards the shared state; writeLock_, taken before it, keeps
 * frames on the wire in the order they were encrypted. A generation number, raised by start and
 * stop, tells an old worker to end. Results reach the listener and callbacks on the main queue.
 */
#include "im/NimChatroomClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "VeskSettings.h"
#include "foundation/Text.h"
#include "foundation/UUID.h"
#include "im/NimError.h"
#include "im/NimText.h"

namespace vesk::im {
namespace {

namespace P = NimProtocol;

constexpr const char* kDomain = "NimChatroom";
constexpr const char* kNoAddress = "云信没有返回有效的聊天室地址";
constexpr const char* kLinkLost = "聊天室连接已断开";
constexpr const char* kStopped = "聊天室已断开";
constexpr const char* kNotConnected = "聊天室尚未连接";
constexpr std::int64_t kNoAddressCode = -10;
// Shares its text with the code above; only the number tells an address that did not parse from a
// reply that held none.
constexpr std::int64_t kBadAddressCode = -11;
constexpr std::int64_t kLinkLostCode = -5;
// A receive stream whose length prefix can never be read, or announces an
// oversized frame, would otherwise grow the buffer without end.
constexpr std::int64_t kBadStreamCode = -6;
constexpr const char* kBadStream = "聊天室数据流无效";
// A peer that accepts and then stays silent must not hold an attempt for ever.
constexpr std::int64_t kHandshakeLateCode = -7;
constexpr const char* kHandshakeLate = "聊天室握手超时";
constexpr std::int64_t kEnterLateCode = -8;
constexpr const char* kEnterLate = "进入直播聊天室超时";

constexpr std::size_t kReadBytes = 8192;
constexpr std::size_t kMessagesPerRead = 64;  // about what one full read of chat lines holds
constexpr std::size_t kMaxLineCharacters = 100;
constexpr std::int64_t kMaxHistoryLimit = 100;
// Ten decimal digits stay below 10^10, well inside 64 bits.
constexpr std::int64_t kMaxOnlineCountCharacters = 10;
// This and the depth limit bound the search, since any entry's bytes are tried as a nested map.
constexpr std::int64_t kMaxRoomInfoEntries = 1024;
constexpr int kMaxRoomInfoDepth = 4;
constexpr std::uint32_t kOnlineCountTag = 101;

// Frames of the chatroom link (service, command).
constexpr int kServiceLink = 1;
constexpr int kHandshake = 1;
constexpr int kHeartbeat = 2;
constexpr int kServiceRoom = 13;
// A command number has meaning only with its service: 2 is a heartbeat on the link service and the
// enter request on the room service.
constexpr int kEnter = 2;
constexpr int kSend = 6;
constexpr int kMessage = 7;
constexpr int kHistory = 9;
constexpr int kRoomInfo = 13;
constexpr int kAck = 35;

// Counts the runLoop calls in progress across all clients in the process.
std::atomic<std::size_t> gWorkersRunning{0};

[[noreturn]] void fail(std::int64_t code, std::string description) {
  throw NimException(kDomain, code, std::move(description));
}

// Wall-clock time, because it also goes to the server as message time and history anchor, besides
// driving the timers here.
std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// 32 lower-case hexadecimal digits.
std::string newClientId() {
  std::string id;
  for (char c : foundation::uuidString()) {
    // A UUID text has 36 characters, four of them hyphens, which leaves 32. The cast to unsigned
    // char matters because tolower is undefined for negative values.
    if (c != '-') id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return id;
}

void appendLittleEndian(P::Bytes& out, std::uint64_t value, int width) {
  // Low byte first: 0x0102 with width 4 is written as 02 01 00 00.
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string textOf(P::ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Tag 101 of a room-information map as a count, when it is one.
std::optional<std::int64_t> onlineCountText(P::ByteView value) {
  const std::string text = textOf(value);
  // The entry may hold a nested map instead of text, so bytes that are not UTF-8 are turned away
  // before characters are counted.
  if (!NimText::isValidUtf8(text)) return std::nullopt;
  const std::string trimmed = P::trimWhitespaceAndNewlines(text);
  if (foundation::graphemeCount(trimmed) > kMaxOnlineCountCharacters || !NimText::isAllNumericCharacters(trimmed)) {
    return std::nullopt;
  }
  return NimText::parseDecimalInt64(trimmed);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, start and stop

struct NimChatroomClient::Link {
  // Moves forward only; a new attempt gets a new Link and starts again at handshake.
  enum class Phase { handshake, enter, entered };

  // Both directions start from the same key, but each cipher keeps its own keystream position, so
  // traffic one way does not disturb the other.
  Link(std::uint64_t generation_, P::Bytes enter, P::ByteView key, std::shared_ptr<const NimStopSignal> stop)
      : generation(generation_),
        enterFrame(std::move(enter)),
        socket(std::make_shared<NimTcpSocket>(std::move(stop))),
        encryptor(key),
        decryptor(key) {}

  const std::uint64_t generation;
  const P::Bytes enterFrame;  // carried in the handshake, sent once more over RC4
  const std::shared_ptr<NimTcpSocket> socket;
  P::Rc4Stream encryptor;  // handed to encryptor_ once the link is installed
  P::Rc4Stream decryptor;  // the worker's alone
  P::FrameSplitter splitter;
  // Makes a repeated handshake reply harmless: the enter frame is sent over RC4 once per link.
  bool enterResent = false;
  std::int64_t lastHeartbeatMs = 0;
  // Zero makes the first online-count poll due as soon as the room is entered.
  std::int64_t lastPollMs = 0;
  Phase phase = Phase::handshake;
  std::int64_t phaseDeadlineMs = 0;  // the peer's answer to the phase is due by then
  NimChatroomMessageBatch undelivered;          // decoded from the current read
  P::Bytes received = P::Bytes(kReadBytes);     // every read lands here
};

// The client must be owned by a shared pointer: start and post rely on weak_from_this, which
// yields nothing for an object that is not.
std::shared_ptr<NimChatroomClient> NimChatroomClient::make(Options options) {
  return std::shared_ptr<NimChatroomClient>(new NimChatroomClient(std::move(options)));
}

// The listener is held weakly, so its owner decides how long it lives. The UUID in the queue label
// keeps two clients of the same room apart.
NimChatroomClient::NimChatroomClient(Options options)
    : appKey_(std::move(options.appKey)),
      account_(std::move(options.account)),
      token_(std::move(options.token)),
      roomId_(std::move(options.roomId)),
      listener_(std::move(options.listener)),
      lbsUrl_(std::move(options.lbsUrl)),
      autoReconnect_(options.autoReconnect),
      pollOnlineCount_(options.pollOnlineCount),
      timing_(NimTiming::current()),
      workerQueue_(dispatch::makeSerialQueue(
          "com.mr3t.dadezuv.nim.chatroom." + roomId_ + "." + foundation::uuidString(), dispatch::QoS::utility)) {}

void NimChatroomClient::start() {
  std::uint64_t generation = 0;
  StopPtr stop;
  {
    std::lock_guard lock(lock_);
    // A start while the client already runs changes nothing.
    if (!stopped_) return;
    stopped_ = false;
    reconnectAttempt_ = 0;
    generation = ++workerGeneration_;
    // Each run gets a signal of its own; the one an earlier worker holds has been raised and stays
    // raised.
    stop_ = std::make_shared<NimStopSignal>();
    stop = stop_;
  }
  wake_.notify_all();
  // The queue is serial, so a new loop waits until the previous one has returned. The weak pointer
  // lets a client be released while its loop is still queued; once running, the loop holds it
  // strongly.
  workerQueue_->async([weak = weak_from_this(), generation, stop] {
    if (auto self = weak.lock()) self->runLoop(generation, stop);
  });
}

void NimChatroomClient::stop() {
  std::shared_ptr<NimTcpSocket> socket;
  std::shared_ptr<NimStopSignal> signal;
  Outstanding taken;
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    connected_ = false;
    // Makes the running worker outdated even if start is called again before it notices the stop.
    ++workerGeneration_;
    socket.swap(socket_);
    signal.swap(stop_);
    encryptor_.reset();
    // Everything is taken out in one hold of the lock, so the worker's own cleanup finds nothing
    // left and no request is answered twice.
    taken = takeOutstandingLocked();
  }
  wake_.notify_all();
  if (signal) signal->raise();  // wakes a worker in a lookup, connect or read
  if (socket) socket->close();  // wakes a worker blocked in its read
  failOutstanding(std::move(taken), kStopped, kStopped);
  // Posted here and not left to the worker, which stays silent once its generation is outdated.
  postStatus(NimChatroomState::disconnected);
}

std::size_t NimChatroomClient::workersRunning() { return gWorkersRunning.load(); }

// ---------------------------------------------------------------------------
// Worker loop

void NimChatroomClient::runLoop(std::uint64_t generation, const StopPtr& stop) {
  ++gWorkersRunning;
  // A destructor does the count, so it drops on every way out of the loop.
  struct Leave {
    ~Leave() { --gWorkersRunning; }
  } leave;

  while (isCurrent(generation)) {
    postStatus(NimChatroomState::connecting);
    try {
      openConnection(generation, stop);
    } catch (const NimException& failure) {
      // A failure ends this attempt, not the loop. One that appears after stop is not reported, as
      // closing the socket may itself have caused it.
      if (isCurrent(generation)) postStatus(NimChatroomState::error, failure.error().description);
    }
    {
      std::lock_guard lock(lock_);
      connected_ = false;
      // The check and the change to stopped_ share one hold of the lock, so no start or stop can
      // slip in between. Leaving by break releases the lock before it is taken again below the
      // loop.
      if (!autoReconnect_ || !isCurrentLocked(generation)) {
        // Ended by itself: stopped, so that start can run the client again.
        // "disconnected" is posted before a new start can change the generation.
        if (!isCurrentLocked(generation)) break;
        stopped_ = true;
        postStatus(NimChatroomState::disconnected);
        return;
      }
    }
    postStatus(NimChatroomState::reconnecting);
    if (!waitBeforeRetry(generation)) break;
  }

  std::lock_guard lock(lock_);
  // A stop has raised the generation and posted its own status, so nothing more is posted for it
  // here.
  if (workerGeneration_ == generation) postStatus(NimChatroomState::disconnected);
}

bool NimChatroomClient::waitBeforeRetry(std::uint64_t generation) {
  std::unique_lock lock(lock_);
  // The first retry asks for the delay of attempt 0. Start and a successful enter set the count
  // back.
  const auto delay = timing_.backoffDelay(reconnectAttempt_++);
  // The predicate ends the wait early on stop and ignores spurious wake-ups.
  wake_.wait_for(lock, delay, [&] { return !isCurrentLocked(generation); });
  // May be true for an outdated worker when start quickly followed stop; the loop condition then
  // ends it.
  return !stopped_;
}

// Runs one whole attempt with a fresh address, device id, key and serial. It returns normally when
// the client was stopped on the way and throws when the attempt failed.
void NimChatroomClient::openConnection(std::uint64_t generation, const StopPtr& stop) {
  const LinkAddress address = requestAddress(stop);
  const std::string dialHost = chooseDialHost(
      address.host, [&](const std::string& host) { return NimTcpSocket::systemIpv4(host, stop.get()); },
      [&](std::string_view host) { return P::resolveRealIpv4(host, stop); });
  const std::string deviceId = foundation::uuidString();
  const P::Bytes key = P::randomBytes(P::kLinkKeyBytes);
  int serial = 0;
  {
    std::lock_guard lock(lock_);
    serial = takeSerialLocked();
  }
  // The enter packet is built once, so the copy inside the handshake and the one sent later carry
  // the same serial.
  Link link(generation, makeEnterPacket(deviceId, serial), key, stop);
  const P::Bytes handshake = P::makeHandshake(key, link.enterFrame);
  try {
    runLink(link, dialHost, address.port, handshake);
  } catch (...) {
    closeLink(link);  // before the failure is reported: outstanding work fails first
    throw;
  }
  closeLink(link);
}

NimChatroomClient::LinkAddress NimChatroomClient::requestAddress(const StopPtr& stop) const {
  // Values are percent-encoded so that a "&" or "=" in one of them cannot be read as a new
  // parameter.
  const std::string url =
      lbsUrl_ + "?k=" + P::percentEncodeQueryValue(appKey_) + "&id=" + P::percentEncodeQueryValue(account_) +
      "&rid=" + P::percentEncodeQueryValue(roomId_) + "&v=" + settings::value("nim_sdk_version") + "&tp=1&dt=0&nt=2";
  const double timeoutSeconds = std::chrono::duration<double>(timing_.locationQueryTimeout).count();
  return parseLocationReply(P::syncHttpGet(url, timeoutSeconds, {}, stop));
}

NimChatroomClient::LinkAddress NimChatroomClient::parseLocationReply(const std::optional<P::Bytes>& reply) {
  if (!reply) fail(kNoAddressCode, kNoAddress);
  // Exceptions are switched off, so malformed text gives a discarded value and takes the same path
  // as a missing reply.
  const auto json = nlohmann::json::parse(reply->begin(), reply->end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) fail(kNoAddressCode, kNoAddress);
  const auto links = json.find("link");
  // Although only the first address is used, a single entry that is not text rejects the whole
  // list.
  if (links == json.end() || !links->is_array() || links->empty() ||
      !std::all_of(links->begin(), links->end(), [](const auto& link) { return link.is_string(); })) {
    fail(kNoAddressCode, kNoAddress);
  }
  const std::string first = links->front().get<std::string>();
  // Text without a colon counts as no address at all; text with one that still does not parse gets
  // the other code.
  if (first.find(':') == std::string::npos) fail(kNoAddressCode, kNoAddress);
  auto address = NimText::parseHostPort(first);
  if (!address) fail(kBadAddressCode, kNoAddress);
  return {std::move(address->host), address->port};
}

std::string NimChatroomClient::chooseDialHost(
    const std::string& host, const std::function<std::string(const std::string&)>& systemIpv4,
    const std::function<std::optional<std::string>(std::string_view)>& realIpv4) {
  const std::string system = systemIpv4(host);
  // The system's answer wins unless it is empty or not a real public address. Otherwise the second
  // resolver is asked, and if that finds nothing the host name itself is dialled.
  if (!system.empty() && !P::isSyntheticOrBogonIpv4(system)) return system;
  return realIpv4(host).value_or(host);
}

P::Bytes NimChatroomClient::makeEnterPacket(const std::string& deviceId, int serial) const {
  P::Bytes body = P::encodeVarint(2);
  const P::Bytes room = P::encodeProperties({{1, appKey_}, {2, account_}, {3, deviceId}, {5, roomId_}, {8, "1"}});
  const P::Bytes client = P::encodeProperties({
      {3, "1"},
      {4, settings::value("nim_protocol_version")},
      {6, settings::value("nim_sdk_version")},
      {9, "1"},
      {13, deviceId},
      {18, appKey_},
      {19, account_},
      {25, settings::value("partner_app_id")},
      {1000, token_},
  });
  // The two property maps follow the leading number back to back. The token is only in the second,
  // while app key, account and device id are in both.
  body.insert(body.end(), room.begin(), room.end());
  body.insert(body.end(), client.begin(), client.end());
  return P::makePacket(kServiceRoom, kEnter, serial, body);
}

void NimChatroomClient::runLink(Link& link, const std::string& dialHost, int port, const P::Bytes& handshake) {
  link.socket->connect(dialHost, port, static_cast<std::int32_t>(timing_.chatroomConnectTimeout.count()));
  {
    std::lock_guard lock(lock_);
    // A stop during the connect found no socket_ to close, so the generation is checked before
    // this link is installed.
    if (!isCurrentLocked(link.generation)) return;
    // From here stop can close the socket. Sends are still refused, because connected_ stays false
    // until the enter reply.
    socket_ = link.socket;
    encryptor_.emplace(link.encryptor);
  }
  {
    std::lock_guard write(writeLock_);
    link.socket->writeAll(handshake, static_cast<std::int32_t>(timing_.linkWriteTimeout.count()));  // in the clear
  }
  // The peer's time starts once the handshake has been written, so a slow connect does not use it
  // up.
  link.phaseDeadlineMs = nowMs() + timing_.chatroomHandshakeTimeout.count();
  readLoop(link);
}

void NimChatroomClient::readLoop(Link& link) {
  // Starts the interval now, so the first heartbeat goes out one full interval later.
  link.lastHeartbeatMs = nowMs();
  while (isCurrent(link.generation)) {
    serveTimers(link);
    expireOutstanding();
    checkPhaseDeadline(link);
    std::int64_t poll = timing_.readPoll.count();
    // Before the room is entered, the wait is cut to end just past the deadline: with 30 ms left
    // it is at most 31 ms. The lower bound of 1 covers a deadline that has just passed.
    if (link.phase != Link::Phase::entered) poll = std::clamp<std::int64_t>(link.phaseDeadlineMs - nowMs() + 1, 1, poll);
    const std::optional<std::size_t> size = link.socket->readSome(link.received, static_cast<int>(poll));
    // No value means the wait ended without data, so the loop goes round to serve the timers; a
    // size of zero is the end of the stream.
    if (!size) continue;
    if (*size == 0) fail(kLinkLostCode, kLinkLost);
    const std::span<std::uint8_t> chunk(link.received.data(), *size);
    // Each received byte must pass the cipher exactly once and in order, even when a packet is
    // split across reads. Only our own handshake travels in the clear; replies are decrypted from
    // the first byte.
    link.decryptor.applyInPlace(chunk);
    link.splitter.append(chunk);
    while (auto packet = link.splitter.nextPacket()) {
      if (!isCurrent(link.generation)) return;
      dispatch(link, *packet);
    }
    deliverMessages(link);
    // Checked after the packets are handled, so complete ones ahead of the damage still count.
    if (link.splitter.failed()) fail(kBadStreamCode, kBadStream);
  }
}

void NimChatroomClient::checkPhaseDeadline(const Link& link) {
  if (link.phase == Link::Phase::entered || nowMs() < link.phaseDeadlineMs) return;
  if (link.phase == Link::Phase::handshake) fail(kHandshakeLateCode, kHandshakeLate);
  fail(kEnterLateCode, kEnterLate);
}

void NimChatroomClient::closeLink(Link& link) {
  // Hands over messages decoded before an exception cut the read loop short.
  deliverMessages(link);
  link.socket->close();
  Outstanding taken;
  {
    std::lock_guard lock(lock_);
    connected_ = false;
    // After a stop, socket_ no longer holds this link's socket and there is nothing to clear.
    if (socket_ == link.socket) {
      socket_.reset();
      encryptor_.reset();
    }
    taken = takeOutstandingLocked();
  }
  failOutstanding(std::move(taken), kLinkLost, kLinkLost);
}

// ---------------------------------------------------------------------------
// Read-loop passes

void NimChatroomClient::serveTimers(Link& link) {
  const std::int64_t now = nowMs();
  const bool heartbeatDue = now - link.lastHeartbeatMs >= timing_.heartbeatInterval.count();
  const bool pollTime = pollOnlineCount_ && now - link.lastPollMs >= timing_.roomInfoPollInterval.count();
  if (!heartbeatDue && !pollTime) return;
  // Both frames are encrypted and written together. If the link is no longer current the lambda
  // does not run, and the times stay unchanged.
  writeIfCurrent(link.socket, [&] {
    P::Bytes frames;
    if (heartbeatDue) {
      frames = encryptedFrameLocked(kServiceLink, kHeartbeat, {}).bytes;
      link.lastHeartbeatMs = now;
    }
    // connected_ is read under the lock here. Until the room is entered lastPollMs is not moved,
    // so the poll stays due.
    if (pollTime && connected_) {
      P::Bytes poll = encryptedFrameLocked(kServiceRoom, kRoomInfo, {}).bytes;
      frames.insert(frames.end(), poll.begin(), poll.end());
      link.lastPollMs = now;
    }
    return frames;
  });
}

void NimChatroomClient::expireOutstanding() {
  const std::int64_t now = nowMs();
  Outstanding expired;
  {
    std::lock_guard lock(lock_);
    // Entries are moved out under the lock and answered after it. One whose deadline equals the
    // current time stays for another pass.
    std::erase_if(outstanding_.sends, [&](auto& entry) {
      if (entry.second.deadlineMs >= now) return false;
      expired.sends.insert(std::move(entry));
      return true;
    });
    std::erase_if(outstanding_.histories, [&](auto& entry) {
      if (entry.second.deadlineMs >= now) return false;
      expired.histories.insert(std::move(entry));
      return true;
    });
  }
  failOutstanding(std::move(expired), "发送弹幕超时", "拉取聊天室历史超时");
}

void NimChatroomClient::dispatch(Link& link, const P::Packet& packet) {
  // Chat messages only collect in the batch. Any other packet flushes them first, so the listener
  // hears events in the order they arrived.
  if (packet.is(kServiceRoom, kMessage)) return handleMessage(link, packet.body);
  deliverMessages(link);
  if (packet.is(kServiceLink, kHandshake)) {
    handleHandshakeReply(link, packet);
  } else if (packet.is(kServiceRoom, kEnter)) {
    handleEnterReply(link, packet);
  } else if (packet.is(kServiceRoom, kSend)) {
    handleSendResult(packet);
  } else if (packet.is(kServiceRoom, kHistory)) {
    handleHistoryResult(packet);
  } else if (packet.is(kServiceRoom, kRoomInfo)) {
    handleRoomInfo(packet);
  }
}

void NimChatroomClient::handleHandshakeReply(Link& link, const P::Packet& packet) {
  if (packet.resultCode != P::kResultOk) {
    fail(packet.resultCode, "聊天室握手失败：" + std::to_string(packet.resultCode));
  }
  if (link.enterResent) return;
  link.enterResent = true;
  if (link.phase == Link::Phase::handshake) {
    // The enter request gets a deadline of its own, counted from the handshake reply.
    link.phase = Link::Phase::enter;
    link.phaseDeadlineMs = nowMs() + timing_.chatroomEnterTimeout.count();
  }
  writeIfCurrent(link.socket, [&] {
    // Encryption works in place, so it needs a copy; the stored frame is const.
    P::Bytes enter = link.enterFrame;  // same serial as the copy inside the handshake
    encryptor_->applyInPlace(enter);
    return enter;
  });
}

void NimChatroomClient::handleEnterReply(Link& link, const P::Packet& packet) {
  if (packet.resultCode != P::kResultOk) {
    fail(packet.resultCode, "进入直播聊天室失败：" + std::to_string(packet.resultCode));
  }
  link.phase = Link::Phase::entered;
  {
    std::lock_guard lock(lock_);
    // A second enter reply, or one read while stop was running, posts no further "connected".
    if (connected_ || !isCurrentLocked(link.generation)) return;
    connected_ = true;
    // The next lost link starts again from the first retry delay.
    reconnectAttempt_ = 0;
  }
  postStatus(NimChatroomState::connected);
}

void NimChatroomClient::handleRoomInfo(const P::Packet& packet) {
  if (packet.resultCode != P::kResultOk) return;
  if (auto count = extractOnlineMemberNum(packet.body)) {
    post([count = *count](NimChatroomClientListener& listener, NimChatroomClient& client) {
      listener.onChatroomOnlineCount(client, count);
    });
  }
}

// Reads a count, then for each entry a tag, a length and that many bytes. The bytes 01 65 02 34 32
// are one entry with tag 101 and the text "42", so the result is 42. Any truncated part gives no
// result.
std::optional<std::int64_t> NimChatroomClient::extractOnlineMemberNum(P::ByteView data, int depth) {
  if (data.empty() || depth > kMaxRoomInfoDepth) return std::nullopt;
  const auto count = P::readVarint(data);
  if (!count || count->value > kMaxRoomInfoEntries) return std::nullopt;
  std::map<std::uint32_t, P::ByteView> entries;
  std::size_t at = count->size;
  for (std::uint32_t i = 0; i < count->value; ++i) {
    const auto tag = P::readVarint(data, at);
    if (!tag) return std::nullopt;
    at += tag->size;
    const auto length = P::readVarint(data, at);
    if (!length) return std::nullopt;
    at += length->size;
    // Compared with what remains, not by adding to the position, so a huge length cannot overflow
    // the sum.
    if (length->value > data.size() - at) return std::nullopt;
    // Stores views into the input, not copies; for a repeated tag the last entry wins.
    entries[tag->value] = data.subspan(at, length->value);
    at += length->value;
  }
  if (auto found = entries.find(kOnlineCountTag); found != entries.end()) {
    if (auto online = onlineCountText(found->second)) return online;
  }
  // Tried only after this level gave no count. The map is ordered, so lower tags are searched
  // first, and tag 101 itself may turn out to hold a nested map.
  for (const auto& [tag, bytes] : entries) {
    if (auto nested = extractOnlineMemberNum(bytes, depth + 1)) return nested;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Traffic

std::string NimChatroomClient::sendText(std::string_view text, std::string_view customJson,
                                        const BeforeWrite& beforeWrite) {
  const std::string line = P::trimWhitespaceAndNewlines(text);
  if (line.empty()) fail(-1, "弹幕内容不能为空");
  // Counts characters as a reader sees them, so an emoji made of several code points is one.
  if (foundation::graphemeCount(line) > kMaxLineCharacters) fail(-2, "弹幕最多 100 个字符");
  const std::string idClient = newClientId();
  const P::Bytes body = P::encodeProperties({
      {1, idClient},
      {2, "0"},
      {3, line},
      {4, customJson.empty() ? std::string("{}") : std::string(customJson)},
      {5, "0"},
      {13, line},
      {20, nowMs()},
      {21, account_},
      {22, roomId_},
      {23, "3"},
  });

  // Held from encryption until the bytes are written. RC4 depends on position, so two frames
  // written in the other order would both be unreadable to the peer.
  std::lock_guard write(writeLock_);
  OutgoingFrame frame;
  std::shared_ptr<NimTcpSocket> socket;
  {
    std::lock_guard lock(lock_);
    if (!connected_ || !socket_ || !encryptor_) fail(-3, kNotConnected);
    // The send is filed before it is written, because its reply can arrive before writeAll
    // returns.
    frame = encryptedFrameLocked(kServiceRoom, kSend, body, [&](int serial) {
      outstanding_.sends[serial] = {idClient, nowMs() + timing_.chatroomSendTimeout.count()};
    });
    socket = socket_;
    // Runs with both locks held, so it must not call back into a method that takes them. The
    // caller learns the id before any result for it can be posted.
    if (beforeWrite) beforeWrite(idClient);
  }
  try {
    socket->writeAll(frame.bytes, static_cast<std::int32_t>(timing_.chatroomSendTimeout.count()));
  } catch (const NimException&) {
    std::lock_guard lock(lock_);
    auto entry = outstanding_.sends.find(frame.serial);
    // The exception is the answer here, so the entry goes and no timeout is reported later. The id
    // is compared because cleanup may have removed the entry and its serial may since belong to
    // another send.
    if (entry != outstanding_.sends.end() && entry->second.idClient == idClient) outstanding_.sends.erase(entry);
    throw;
  }
  return idClient;
}

void NimChatroomClient::fetchHistory(std::int64_t limit, std::int64_t anchorTime, HistoryCallback callback) {
  P::Bytes body;
  appendLittleEndian(body, static_cast<std::uint64_t>(anchorTime >= 1 ? anchorTime : nowMs()), 8);
  // A limit of 500 becomes 100 and 0 becomes 1. With the 8-byte time before it and the zero byte
  // after it, the body is 13 bytes long.
  appendLittleEndian(body, static_cast<std::uint64_t>(std::clamp<std::int64_t>(limit, 1, kMaxHistoryLimit)), 4);
  body.push_back(0);

  std::lock_guard write(writeLock_);
  OutgoingFrame frame;
  std::shared_ptr<NimTcpSocket> socket;
  {
    std::lock_guard lock(lock_);
    if (!connected_ || !socket_ || !encryptor_) {
      // Unlike sendText, failures go to the callback and are not thrown.
      postHistory(std::move(callback), false, {}, kNotConnected);
      return;
    }
    frame = encryptedFrameLocked(kServiceRoom, kHistory, body, [&](int serial) {
      outstanding_.histories[serial] = {nowMs() + timing_.historyTimeout.count(), callback};
    });
    socket = socket_;
  }
  try {
    socket->writeAll(frame.bytes, static_cast<std::int32_t>(timing_.historyTimeout.count()));
  } catch (const NimException& failure) {
    std::optional<PendingHistory> mine;
    {
      std::lock_guard lock(lock_);
      // Whoever removes the entry answers it, which keeps the callback to a single call.
      if (auto node = outstanding_.histories.extract(frame.serial)) mine = std::move(node.mapped());
    }
    // Unless the link's cleanup or stop already answered it.
    if (mine) postHistory(std::move(mine->callback), false, {}, failure.error().description);
  }
}

void NimChatroomClient::handleMessage(Link& link, const P::Bytes& body) {
  // A read carries dozens of messages; growing one by one would move them all again and again.
  if (link.undelivered.empty()) link.undelivered.reserve(kMessagesPerRead, kReadBytes);
  // A body that add turns down gets no acknowledgement.
  if (!link.undelivered.add(body)) return;
  const std::string_view uuid = link.undelivered[link.undelivered.size() - 1].uuid;
  if (uuid.empty()) return;
  const P::Bytes ack = P::encodeProperties({{1, uuid}, {2, roomId_}});
  // Written from the worker at once, before the listener has seen the message.
  writeIfCurrent(link.socket, [&] { return encryptedFrameLocked(kServiceRoom, kAck, ack).bytes; });
}

void NimChatroomClient::deliverMessages(Link& link) {
  if (link.undelivered.empty()) return;
  // One main-queue block carries the whole batch, and the exchange leaves an empty one for the
  // next messages.
  post(
      [messages = std::exchange(link.undelivered, {})](NimChatroomClientListener& listener, NimChatroomClient& client) {
        for (std::size_t i = 0; i < messages.size(); ++i) listener.onChatroomMessage(client, messages[i]);
      });
}

void NimChatroomClient::handleSendResult(const P::Packet& packet) {
  std::string idClient;
  {
    std::lock_guard lock(lock_);
    if (auto node = outstanding_.sends.extract(packet.serial)) idClient = std::move(node.mapped().idClient);
  }
  // The entry is gone if it expired or was cleaned up. The id is then read from property 1 of the
  // reply, the tag sendText wrote it under.
  if (idClient.empty()) {
    const P::PropertyMap map = P::decodeProperties(packet.body);
    if (auto fallback = map.find(1); fallback != map.end()) idClient = fallback->second;
  }
  const bool ok = packet.resultCode == P::kResultOk;
  postSendResult(std::move(idClient), ok,
                 ok ? std::nullopt : std::optional<std::string>("code=" + std::to_string(packet.resultCode)));
}

void NimChatroomClient::handleHistoryResult(const P::Packet& packet) {
  std::optional<PendingHistory> request;
  {
    std::lock_guard lock(lock_);
    if (auto node = outstanding_.histories.extract(packet.serial)) request = std::move(node.mapped());
  }
  // No entry means the callback has already been answered, so a late reply is dropped.
  if (!request) return;
  if (packet.resultCode != P::kResultOk) {
    postHistory(std::move(request->callback), false, {}, "code=" + std::to_string(packet.resultCode));
    return;
  }
  std::vector<NimChatroomMessage> messages;
  for (const P::PropertyMap& map : P::decodePropertyList(packet.body)) messages.push_back(decodeChatroomMessage(map));
  postHistory(std::move(request->callback), true, std::move(messages), std::nullopt);
}

// ---------------------------------------------------------------------------
// State helpers

int NimChatroomClient::takeSerialLocked() {
  // After a wrap the counter may reach a send or request that still waits;
  // its reply must not go to a newer one.
  for (int tried = 0; tried < P::kMaxSerial && (outstanding_.sends.contains(serial_) ||
                                                outstanding_.histories.contains(serial_));
       ++tried) {
    // The number of steps is bounded, so the search ends even if every serial is waiting.
    serial_ = P::nextSerial(serial_);
  }
  const int serial = serial_;
  serial_ = P::nextSerial(serial_);
  return serial;
}

bool NimChatroomClient::isCurrentLocked(std::uint64_t generation) const {
  // Both tests are needed: a loop that ended by itself sets only stopped_, and a quick stop and
  // start leaves only the generation different.
  return !stopped_ && workerGeneration_ == generation;
}

bool NimChatroomClient::isCurrent(std::uint64_t generation) {
  std::lock_guard lock(lock_);
  // The answer can be outdated once the lock is released; code that acts on shared state uses the
  // locked form in the same hold.
  return isCurrentLocked(generation);
}

bool NimChatroomClient::canWriteOnLocked(const std::shared_ptr<NimTcpSocket>& socket) const {
  // Comparing the socket keeps an outdated link from using up keystream that belongs to another
  // one.
  return socket_ && socket_ == socket && encryptor_;
}

// Needs writeLock_ as well as lock_, and the caller must write the bytes before letting writeLock_
// go. Each call advances the keystream, so a frame that was encrypted but held back would put the
// peer out of step.
NimChatroomClient::OutgoingFrame NimChatroomClient::encryptedFrameLocked(
    int serviceId, int commandId, P::ByteView body, const std::function<void(int serial)>& fileLocked) {
  OutgoingFrame frame;
  frame.serial = takeSerialLocked();
  frame.bytes = P::makePacket(serviceId, commandId, frame.serial, body);
  if (fileLocked) fileLocked(frame.serial);
  encryptor_->applyInPlace(frame.bytes);
  return frame;
}

NimChatroomClient::Outstanding NimChatroomClient::takeOutstandingLocked() { return std::exchange(outstanding_, {}); }

void NimChatroomClient::writeIfCurrent(const std::shared_ptr<NimTcpSocket>& socket,
                                       const std::function<P::Bytes()>& encryptLocked) {
  std::lock_guard write(writeLock_);
  P::Bytes bytes;
  {
    std::lock_guard lock(lock_);
    if (!canWriteOnLocked(socket)) return;
    bytes = encryptLocked();
  }
  // lock_ is already released, so a slow write delays other writers but not code that only needs
  // the state.
  socket->writeAll(bytes, static_cast<std::int32_t>(timing_.linkWriteTimeout.count()));
}

// ---------------------------------------------------------------------------
// Main-queue delivery

void NimChatroomClient::post(std::function<void(NimChatroomClientListener&, NimChatroomClient&)> call) {
  dispatch::mainQueue()->async([weakSelf = weak_from_this(), weakListener = listener_, call = std::move(call)] {
    // Both are held weakly until the block runs, so an event for a client or listener that is gone
    // is dropped.
    auto self = weakSelf.lock();
    auto listener = weakListener.lock();
    if (self && listener) call(*listener, *self);
  });
}

void NimChatroomClient::postStatus(std::string_view state, std::optional<std::string> detail) {
  // The state is copied into a string because a view might not live until the block runs.
  post([state = std::string(state), detail = std::move(detail)](NimChatroomClientListener& listener,
                                                                NimChatroomClient& client) {
    listener.onChatroomStatus(client, state, detail);
  });
}

void NimChatroomClient::postSendResult(std::string idClient, bool ok, std::optional<std::string> detail) {
  post([idClient = std::move(idClient), ok, detail = std::move(detail)](NimChatroomClientListener& listener,
                                                                        NimChatroomClient& client) {
    listener.onChatroomSendResult(client, idClient, ok, detail);
  });
}

void NimChatroomClient::postHistory(HistoryCallback callback, bool ok, std::vector<NimChatroomMessage> messages,
                                    std::optional<std::string> error) {
  // Does not go through post: the callback belongs to the caller and is answered even when the
  // client or its listener is gone.
  dispatch::mainQueue()->async(
      [callback = std::move(callback), ok, messages = std::move(messages), error = std::move(error)]() mutable {
        callback(ok, std::move(messages), std::move(error));
      });
}

void NimChatroomClient::failOutstanding(Outstanding outstanding, const std::string& sendDetail,
                                        const std::string& historyDetail) {
  // Sends are reported to the listener by id, history requests through their own callbacks.
  for (auto& [serial, send] : outstanding.sends) postSendResult(std::move(send.idClient), false, sendDetail);
  for (auto& [serial, history] : outstanding.histories) {
    postHistory(std::move(history.callback), false, {}, historyDetail);
  }
}

}  // namespace vesk::im
