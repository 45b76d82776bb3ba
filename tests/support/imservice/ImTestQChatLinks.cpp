/*
 * Plays the server side of two chained links: the location reply names the NIM link, and that
 * link's address answer names the QChat link. A handler takes a copy of the script for its
 * connection, picks a reply by service and command, and leaves unmatched requests unanswered. A
 * login answered with 200 is recorded and followed by the scripted pushes, and the login waits
 * read that record. The body helpers build and parse the binary bodies that these replies and
 * requests carry.
 */
#include "imservice/ImTestQChatLinks.h"

#include <algorithm>

namespace vesk::imtest {
namespace {

using namespace qchat;

std::vector<ServerFrame> pushesOf(int serviceId, int commandId, const std::vector<Map>& maps) {
  std::vector<ServerFrame> frames;
  for (const Map& map : maps) frames.push_back(ServerFrame::push(serviceId, commandId, encodeMap(map)));
  return frames;
}

template <class Script>
std::shared_ptr<LinkConnection> nthLogin(const ScriptsByConnection<Script>& script, const LinkServer& links,
                                         std::size_t nth, Millis timeout) {
  // nth counts from 0, so nth + 1 logins must be on record. The record holds accept indexes in
  // login order: if connection 1 logs in before connection 0, nth 0 yields connection 1. The
  // record only grows, so reading it again after the wait is in range.
  if (!script.waitForLoggedIn(nth + 1, timeout)) return nullptr;
  return links.connection(static_cast<std::size_t>(script.loggedIn()[nth]));
}

}  // namespace

// A given count replaces the real one without changing the texts, which makes malformed bodies
// possible: {"ab"} with count 3 announces three texts but carries one.
Bytes stringArray(const std::vector<std::string>& texts, std::optional<std::uint64_t> count) {
  Bytes body = varint(count.value_or(texts.size()));
  for (const std::string& text : texts) body = concat({body, varint(text.size()), bytesOf(text)});
  return body;
}

Bytes subscribeBody(const std::vector<std::int64_t>& serverIds) {
  Bytes body = concat({fromHex("01000000"), varint(serverIds.size())});
  for (std::int64_t id : serverIds) {
    // Low byte first: id 258 becomes 02 01 and six zero bytes. Shifting the unsigned value keeps
    // negative ids exact, so -1 becomes eight FF bytes.
    for (int i = 0; i < 8; ++i) body.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(id) >> (8 * i)));
  }
  return body;
}

std::optional<std::vector<std::int64_t>> subscribeIds(ByteView body) {
  if (body.size() < 4 || body[0] != 1 || body[1] != 0 || body[2] != 0 || body[3] != 0) return std::nullopt;
  auto count = readVarint(body, 4);
  if (!count) return std::nullopt;
  std::size_t offset = 4 + count->size;
  // The size must match exactly, so a short body or trailing bytes give nullopt. Two ids need 4 +
  // 1 + 16 = 21 bytes.
  if (body.size() != offset + 8 * count->value) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (std::uint64_t i = 0; i < count->value; ++i, offset += 8) {
    std::uint64_t value = 0;
    // The cast comes before the shift because a byte promotes to int, which is too narrow for
    // shifts up to 56.
    for (int b = 0; b < 8; ++b) value |= static_cast<std::uint64_t>(body[offset + b]) << (8 * b);
    ids.push_back(static_cast<std::int64_t>(value));
  }
  return ids;
}

std::vector<std::vector<std::int64_t>> subscribeRequests(const LinkConnection& connection) {
  std::vector<std::vector<std::int64_t>> requests;
  for (const RecordedFrame& recorded : connection.frames(kServerService, kSubscribe)) {
    // An unreadable request still takes its place as an empty list, so positions match the order
    // of the recorded requests.
    requests.push_back(subscribeIds(recorded.frame.body).value_or(std::vector<std::int64_t>{}));
  }
  return requests;
}

Map customNotification(const std::string& type, const std::string& content) {
  return {{1, type}, {2, "fan_1024"}, {3, "idol_7"}, {5, content}, {6, "880001"}};
}

Map qchatMessage(const std::string& serverId, const std::string& channelId, const std::string& body,
                 const std::string& type) {
  return {{1, serverId},        {2, channelId},        {3, "idol_7"}, {4, "16"},
          {6, "小偶像"},        {7, "1700000000456"},  {9, type},     {10, body},
          {11, ""},             {12, R"({"k":1})"},    {13, "c0ffee00c0ffee00c0ffee00c0ffee00"},
          {14, "990001"}};
}

// ---- NIM link

void NimLink::onHandshake(LinkConnection& connection, const Handshake& handshake) {
  if (!handshake.ok()) return;
  // A copy, so a script update from another thread cannot change the answer halfway through.
  const NimScript script = scriptFor(connection);
  answerHandshake(connection, script);
  // With finishAfterHandshake the FIN is already queued, so no login answer is added behind it.
  if (!script.finishAfterHandshake && script.embeddedLogin && handshake.inner) {
    // This does not replace the answer to the later RC4 copy. If both get a 200, the connection is
    // recorded twice and the notifications go out twice.
    answerNimLogin(connection, *handshake.inner, *script.embeddedLogin, script);
  }
}

void NimLink::onFrame(LinkConnection& connection, const RecordedFrame& recorded) {
  const NimScript script = scriptFor(connection);
  const Frame& request = recorded.frame;
  if (request.serviceId == nim::kLinkService && request.commandId == nim::kHeartbeat) {
    ScriptedLink::answer(connection, request, script.heartbeat);
  } else if (request.serviceId == nim::kLoginService && request.commandId == nim::kLogin) {
    answerNimLogin(connection, request, script.login, script);
  } else if (request.serviceId == nim::kQChatService && request.commandId == nim::kQChatAddress) {
    ScriptedLink::Reply reply = script.qchatAddress;
    // Only an empty scripted body is filled in, so a test's own bytes, malformed or not, go out as
    // they are.
    if (reply.body.empty()) reply.body = stringArray(script.qchatAddresses);
    ScriptedLink::answer(connection, request, reply);
  }
}

void NimLink::answerNimLogin(LinkConnection& connection, const Frame& request, const ScriptedLink::Reply& reply,
                             const NimScript& script) {
  // The pushes are built up front, but answerLogin drops them unless the reply is sent with 200.
  // They share the reply's delivery, so an equal delay keeps them queued behind it.
  answerLogin(connection, request, reply,
              pushesOf(nim::kNotificationService, nim::kNotification, script.notificationsAfterLogin));
}

// ---- QChat link

void QChatLink::onHandshake(LinkConnection& connection, const Handshake& handshake) {
  if (handshake.ok()) answerHandshake(connection, scriptFor(connection));
}

void QChatLink::onFrame(LinkConnection& connection, const RecordedFrame& recorded) {
  const QChatScript script = scriptFor(connection);
  const Frame& request = recorded.frame;
  if (request.serviceId == nim::kLinkService && request.commandId == nim::kHeartbeat) {
    ScriptedLink::answer(connection, request, script.heartbeat);
  } else if (request.serviceId == kService && request.commandId == kLogin) {
    answerLogin(connection, request, script.login, pushesOf(kService, kMessage, script.messagesAfterLogin));
  } else if (request.serviceId == kService && request.commandId == kSend) {
    ScriptedLink::answer(connection, request, script.send);
  } else if (request.serviceId == kServerService && request.commandId == kRtcMembers) {
    ScriptedLink::Reply reply = script.rtcMembers;
    if (reply.body.empty()) reply.body = encodeList(script.members);
    ScriptedLink::answer(connection, request, reply);
  } else if (request.serviceId == kServerService && request.commandId == kSubscribe) {
    ScriptedLink::Reply reply = script.subscribe;
    // Overwrites the scripted result; subscribeResult falls back to that same value when no id has
    // a result of its own.
    reply.result = subscribeResult(script, request.body);
    ScriptedLink::answer(connection, request, reply);
  }
}

// The loop cannot stop at the first scripted id, because a later 414 outranks it. With results {6:
// 500, 7: 414}, ids 5, 6, 7 give 414, while ids 5, 6 give 500. An unreadable body counts as no ids
// and gets the default.
int QChatLink::subscribeResult(const QChatScript& script, ByteView body) {
  const std::vector<std::int64_t> ids = subscribeIds(body).value_or(std::vector<std::int64_t>{});
  std::optional<int> first;
  for (std::int64_t id : ids) {
    auto scripted = script.subscribeResults.find(id);
    if (scripted == script.subscribeResults.end()) continue;
    if (scripted->second == 414) return 414;
    if (!first) first = scripted->second;
  }
  return first.value_or(script.subscribe.result);
}

// ---- the service

QChatService::QChatService()
    : nim_(std::make_shared<NimLink>()),
      qchat_(std::make_shared<QChatLink>()),
      nimLinks_(std::make_unique<LinkServer>([nim = nim_](int) { return nim; })),
      qchatLinks_(std::make_unique<LinkServer>([qchat = qchat_](int) { return qchat; })) {
  // Both link servers were built in the initialiser list, so their ports are known here. Their
  // factories return the same script object for all connections of a link, which is why one login
  // record covers the whole link.
  http_.setReply(kNimLbsPath, HttpReply::ok(locationReply(nimLinks_->address())));
  // Set in the common script, so a connection script made later starts with this address. An
  // update that assigns a whole new NimScript must set it again.
  nim_->update([&](NimScript& script) { script.qchatAddresses = {qchatLinks_->address()}; });
}

std::string QChatService::locationReply(const std::string& address) {
  return R"({"common":{"link":[")" + address + R"("]}})";
}

std::shared_ptr<LinkConnection> QChatService::waitForNimLogin(std::size_t nth, Millis timeout) {
  return nthLogin(*nim_, *nimLinks_, nth, timeout);
}

std::shared_ptr<LinkConnection> QChatService::waitForQChatLogin(std::size_t nth, Millis timeout) {
  return nthLogin(*qchat_, *qchatLinks_, nth, timeout);
}

}  // namespace vesk::imtest
