/*
 * Plays the server side of a chatroom link from scripts that tests can edit while it runs. The
 * handshake ties a connection's index to a room, and each later frame looks up that room's script,
 * or the common one, to choose its answer. The first successful enter reply on a connection
 * records the entry, wakes waiting tests and sends the scripted pushes. One mutex guards scripts,
 * rooms and entries; handlers work on a copied script so that nothing is sent while it is held.
 * The service at the end joins this link to an HTTP location reply that names its address.
 */
#include "imservice/ImTestChatroomLink.h"

#include <algorithm>

namespace vesk::imtest {
namespace {

using namespace chatroom;

constexpr std::uint32_t kEnterRoomTag = 5;

// A missing request, an undecodable body, an empty list and an absent tag all give an empty room
// name, so such a connection is still recorded.
std::string roomOfEnterRequest(const std::optional<Frame>& enter) {
  if (!enter) return {};
  auto maps = decodeList(enter->body);
  if (!maps || maps->empty()) return {};
  auto room = maps->front().find(kEnterRoomTag);
  return room == maps->front().end() ? std::string() : room->second;
}

std::string tagOf(const RecordedFrame& frame, std::uint32_t tag) {
  auto map = frame.map();
  if (!map) return {};
  auto found = map->find(tag);
  return found == map->end() ? std::string() : found->second;
}

}  // namespace

Map chatMessage(const std::string& uuid, const std::string& text, bool ack) {
  Map message{{1, uuid},
              {2, "0"},
              {3, text},
              {4, R"({"level":3})"},
              {7, "小助手"},
              {8, "https://example.invalid/avatar.png"},
              {20, "1700000000123"},
              {21, "helper-account"}};
  if (ack) message[38] = "1";
  return message;
}

ServerFrame messagePush(const Map& message, PushShape shape) {
  ServerFrame frame = ServerFrame::push(kRoomService, kMessage, encodeMap(message));
  // Compression comes before wrapping, so wrappedCompressed carries a compressed frame inside the
  // wrapper.
  if (shape == PushShape::compressed || shape == PushShape::wrappedCompressed) {
    frame.compressed = true;
    frame.body = compressedBody(frame.body);
  }
  if (shape == PushShape::wrapped || shape == PushShape::wrappedCompressed) return wrap(frame);
  return frame;
}

// ---- script

void ChatroomLink::update(const std::function<void(ChatroomScript&)>& edit) {
  std::lock_guard lock(mutex_);
  // The edit runs under the lock, so it must not call back into this link: the mutex is not
  // recursive and the thread would block itself.
  edit(common_);
}

void ChatroomLink::updateRoom(const std::string& roomId, const std::function<void(ChatroomScript&)>& edit) {
  std::lock_guard lock(mutex_);
  // The common script is copied only on the first call for a room. Later calls edit that copy, and
  // later changes through update no longer reach the room.
  auto [room, added] = rooms_.try_emplace(roomId, common_);
  edit(room->second);
}

std::string ChatroomLink::roomOf(const LinkConnection& connection) const {
  std::lock_guard lock(mutex_);
  auto found = roomOfConnection_.find(connection.index());
  return found == roomOfConnection_.end() ? std::string() : found->second;
}

std::vector<int> ChatroomLink::entered() const {
  std::lock_guard lock(mutex_);
  return entered_;
}

bool ChatroomLink::waitForEntered(std::size_t count, Millis timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return entered_.size() >= count; });
}

std::optional<int> ChatroomLink::waitForRoomEntry(const std::string& roomId, Millis timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<int> latest;
  // The scan runs to the end so that the last match wins: if connections 0 and 2 entered the room,
  // the result is 2. An entry made before the call also counts, so after a reconnect this can
  // return the earlier connection at once.
  changed_.wait_for(lock, timeout, [&] {
    for (int index : entered_) {
      if (roomOfConnection_.at(index) == roomId) latest = index;
    }
    return latest.has_value();
  });
  return latest;
}

ChatroomScript ChatroomLink::scriptFor(const LinkConnection& connection) const {
  // roomOf takes the same mutex, so it has to finish before the lock below.
  const std::string room = roomOf(connection);
  std::lock_guard lock(mutex_);
  auto own = rooms_.find(room);
  return own == rooms_.end() ? common_ : own->second;
}

void ChatroomLink::onHandshake(LinkConnection& connection, const Handshake& handshake) {
  if (!handshake.ok()) return;
  {
    std::lock_guard lock(mutex_);
    // Stored before scriptFor runs, since that finds the script through this entry. The inner
    // scope releases the mutex first.
    roomOfConnection_[connection.index()] = roomOfEnterRequest(handshake.inner);
  }
  const ChatroomScript script = scriptFor(connection);
  // The handshake is no recorded frame, so a stand-alone 1/1 frame with serial 0 serves as the
  // request being answered.
  ScriptedLink::answer(connection, Frame{kLinkService, 1, 0, 0, 200, {}}, script.handshake);
  if (script.answerEmbeddedEnter && handshake.inner) answerEnter(connection, *handshake.inner, script);
}

void ChatroomLink::onFrame(LinkConnection& connection, const RecordedFrame& recorded) {
  const ChatroomScript script = scriptFor(connection);
  const Frame& request = recorded.frame;
  if (request.serviceId == kLinkService && request.commandId == kHeartbeat) {
    ScriptedLink::answer(connection, request, script.heartbeat);
    return;
  }
  if (request.serviceId != kRoomService) return;
  ScriptedLink::Reply reply;
  switch (request.commandId) {
    case kEnter:
      answerEnter(connection, request, script);
      return;
    case kSend:
      reply = script.send;
      // The reply is a copy, so filling in its default body leaves the script unchanged and each
      // request gets its own client id back.
      if (reply.body.empty()) reply.body = encodeMap({{1, tagOf(recorded, 1)}});
      break;
    case kHistory:
      reply = script.history;
      if (reply.body.empty()) reply.body = encodeList(script.historyMessages);
      break;
    case kRoomInfo:
      reply = script.roomInfo;
      if (reply.body.empty()) reply.body = encodeMap({{101, script.onlineCount}});
      break;
    default:
      return;  // acknowledgements and the unknown: recorded only
  }
  ScriptedLink::answer(connection, request, reply);
}

void ChatroomLink::answerEnter(LinkConnection& connection, const Frame& request, const ChatroomScript& script) {
  ScriptedLink::answer(connection, request, script.enter);
  // Only an enter reply that is sent with result 200 counts as entry; otherwise nobody is woken
  // and no pushes follow.
  if (!script.enter.send || script.enter.result != 200) return;
  {
    std::lock_guard lock(mutex_);
    // One connection can have both its embedded enter request and the later copy answered. Only
    // the first counts, so the pushes go out once.
    if (std::find(entered_.begin(), entered_.end(), connection.index()) != entered_.end()) return;
    entered_.push_back(connection.index());
  }
  changed_.notify_all();
  for (const Map& message : script.pushesAfterEntry) {
    // The pushes take the enter reply's delay; with none, they would fall due before a delayed
    // reply.
    connection.send(messagePush(message), Delivery{.delay = script.enter.delivery.delay});
  }
}

// ---- service

ChatroomService::ChatroomService()
    : script_(std::make_shared<ChatroomLink>()),
      links_(std::make_unique<LinkServer>([script = script_](int) { return script; })) {
  // The reply contains the link server's address, so it can only be set once links_ has been
  // built.
  http_.setReply(kChatroomLbsPath, HttpReply::ok(locationReply()));
}

std::string chatroomLocationReply(const LinkServer& links) { return R"({"link":[")" + links.address() + R"("]})"; }

std::string ChatroomService::locationReply() const { return chatroomLocationReply(*links_); }

std::shared_ptr<LinkConnection> ChatroomService::waitForEntered(std::size_t nth, Millis timeout) {
  // Counting starts at 0, so nth 1 waits for two entries; with entries {0, 3} it returns
  // connection 3. Entries are only ever appended, so the position stays valid after the wait has
  // released the lock.
  if (!script_->waitForEntered(nth + 1, timeout)) return nullptr;
  return links_->connection(static_cast<std::size_t>(script_->entered()[nth]));
}

std::shared_ptr<LinkConnection> ChatroomService::waitForEnteredRoom(const std::string& roomId, Millis timeout) {
  auto index = script_->waitForRoomEntry(roomId, timeout);
  return index ? links_->connection(static_cast<std::size_t>(*index)) : nullptr;
}

}  // namespace vesk::imtest
