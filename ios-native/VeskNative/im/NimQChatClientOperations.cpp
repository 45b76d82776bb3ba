// The QChat client's operations on its QChat link: subscriptions (with the
// 414 narrowing and the re-subscription after every QChat login), sends,
// the online members of voice channels and incoming messages.
#include <algorithm>
#include <cctype>

#include "foundation/UUID.h"
#include "im/NimQChatClient.h"
#include "im/NimText.h"

namespace vesk::im {
namespace {

using NimProtocol::Bytes;
using NimProtocol::PropertyMap;

constexpr std::size_t kSubscribeBatch = 10;
// Only this result splits a batch and forgets ids; other failures, such as the -1 of a failed
// request, leave them remembered.
constexpr int kSubscribeRefused = 414;

// The fallback stands in only for an absent tag; a value that is present but empty comes back
// empty.
std::string propertyOr(const PropertyMap& properties, std::uint32_t tag, std::string fallback = {}) {
  auto found = properties.find(tag);
  return found == properties.end() ? std::move(fallback) : found->second;
}

bool isAccepted(int result) { return result == NimProtocol::kResultOk || result == 0; }

// After a fixed four-byte prefix come the number of ids as a varint and then each id in eight
// bytes, lowest byte first: 258 is written as 2, 1 and six zeros.
Bytes subscribeBody(const std::vector<std::int64_t>& serverIds) {
  Bytes body = {1, 0, 0, 0};
  NimProtocol::appendVarint(body, serverIds.size());
  for (std::int64_t id : serverIds) {
    auto value = static_cast<std::uint64_t>(id);
    for (int i = 0; i < 8; ++i) body.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  return body;
}

// 32 lower-case hexadecimal characters.
std::string newClientMessageId() {
  std::string id;
  for (char c : foundation::uuidString()) {
    if (c != '-') id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return id;
}

}  // namespace

// ---- subscriptions

bool NimQChatClient::subscribeServers(const std::vector<std::string>& serverIds) {
  std::vector<std::int64_t> ids;
  for (const std::string& text : serverIds) {
    auto id = NimText::parseDecimalInt64(NimProtocol::trimWhitespaceAndNewlines(text));
    // The linear search keeps the caller's order while it drops repeats: " 7 ", "7", "0" and "12"
    // leave 7 and 12.
    if (id && *id > 0 && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  if (ids.empty()) return false;
  std::vector<std::int64_t> toSend;
  {
    std::lock_guard lock(subLock_);
    for (std::int64_t id : ids) {
      subscribedServerIds_.insert(id);
      if (!activeSubscribedServerIds_.contains(id)) toSend.push_back(id);
    }
  }
  SessionPtr session;
  bool running = false;
  {
    std::lock_guard lock(stateLock_);
    // The copied pointer keeps the session alive after the lock is released, even if a new
    // start-up replaces it meanwhile.
    session = qchatSession_;
    running = isRunningLocked();
  }
  const bool usable = running && session && session->connected();
  if (toSend.empty()) return usable;
  // While the link is down the ids stay remembered and go out at the next login.
  return usable && sendSubscribe(session, toSend);
}

// Each pass sends one batch and may block for the request's time-out, so the client and the link
// are checked again before the next one. An early return still reports what earlier batches
// achieved.
bool NimQChatClient::sendSubscribe(const SessionPtr& session, const std::vector<std::int64_t>& serverIds) {
  bool accepted = false;
  for (std::size_t start = 0; start < serverIds.size(); start += kSubscribeBatch) {
    {
      std::lock_guard lock(stateLock_);
      if (!isRunningLocked()) return accepted;
    }
    if (!session->connected()) return accepted;
    // The end is capped by the list: 23 ids give batches of 10, 10 and 3, the last running from 20
    // to min(30, 23).
    const std::vector<std::int64_t> batch(
        serverIds.begin() + static_cast<std::ptrdiff_t>(start),
        serverIds.begin() + static_cast<std::ptrdiff_t>(std::min(start + kSubscribeBatch, serverIds.size())));
    const int result = sendSubscribePacket(session, batch);
    // A single refused id ends here, since asking for it alone would repeat the same request. A
    // batch that failed or timed out also ends here and is not split.
    if (result != kSubscribeRefused || batch.size() == 1) {
      applySubscribeResult(batch, result, accepted);
      continue;
    }
    // A refused batch is narrowed down id by id.
    for (std::int64_t id : batch) {
      if (!session->connected()) break;
      applySubscribeResult({id}, sendSubscribePacket(session, {id}), accepted);
    }
  }
  return accepted;
}

// Turns a NimException into -1, which is neither accepted nor the refusal code. One failed batch
// therefore does not stop the following ones, and its ids stay remembered without becoming active.
int NimQChatClient::sendSubscribePacket(const SessionPtr& session, const std::vector<std::int64_t>& serverIds) const {
  if (serverIds.empty()) return 0;
  try {
    return session->request(25, 7, subscribeBody(serverIds), timing_.qchatSubscribeTimeout.count()).resultCode;
  } catch (const NimException&) {
    return -1;
  }
}

// `accepted` is only ever set to true, so one success among many batches is enough for the
// caller's answer. A result that is neither a success nor the refusal changes neither set.
void NimQChatClient::applySubscribeResult(const std::vector<std::int64_t>& serverIds, int result, bool& accepted) {
  if (isAccepted(result)) {
    std::lock_guard lock(subLock_);
    activeSubscribedServerIds_.insert(serverIds.begin(), serverIds.end());
    accepted = true;
  } else if (result == kSubscribeRefused) {
    // Refused for good: a later login does not ask again.
    std::lock_guard lock(subLock_);
    // With the id gone from both sets, a later subscribeServers call that names it asks the server
    // again.
    for (std::int64_t id : serverIds) {
      subscribedServerIds_.erase(id);
      activeSubscribedServerIds_.erase(id);
    }
  }
}

// Compares the session pointer itself: once a new start-up has installed another session, the old
// one fails here even if its link is still up.
bool NimQChatClient::isRunningWith(const SessionPtr& session) const {
  {
    std::lock_guard lock(stateLock_);
    if (!isRunningLocked() || qchatSession_ != session) return false;
  }
  return session->connected();
}

// The session comes in weakly, so pending work does not keep a replaced link alive. Whether it is
// still the current one is checked here, because sendSubscribe looks only at whether the client
// runs and the given session is connected.
void NimQChatClient::resubscribe(const WeakSession& from, const std::vector<std::int64_t>& serverIds) {
  SessionPtr session = from.lock();
  if (session && isRunningWith(session)) sendSubscribe(session, serverIds);
}

// ---- sending

NimQChatClient::SessionPtr NimQChatClient::requireQChatSession() const {
  SessionPtr session;
  {
    std::lock_guard lock(stateLock_);
    if (isRunningLocked()) session = qchatSession_;
  }
  if (!session || !session->connected()) throw error(-1, "成员房间尚未连接");
  return session;
}

std::string NimQChatClient::sendMessage(const std::string& serverId, const std::string& channelId,
                                        const std::string& text, const std::string& extJson,
                                        const std::optional<std::string>& attachment) {
  const SessionPtr session = requireQChatSession();
  const std::string trimmedText = NimProtocol::trimWhitespaceAndNewlines(text);
  const std::string trimmedAttachment = NimProtocol::trimWhitespaceAndNewlines(attachment.value_or(""));
  if (trimmedText.empty() && trimmedAttachment.empty()) throw error(-2, "消息内容不能为空");
  // Made before the request and sent under tag 13, the tag normalizeMessage reads into
  // msgIdClient, so the caller can match the returned id with a message that carries it.
  const std::string clientId = newClientMessageId();
  // Empty values (an empty text, attachment or extJson) are left out by the writer.
  const Bytes body = NimProtocol::encodeProperties({
      {1, serverId},
      {2, channelId},
      {3, account_},
      {9, trimmedAttachment.empty() ? 0 : 100},
      {10, trimmedText},
      {11, trimmedAttachment},
      {12, extJson},
      {13, clientId},
      {20, 0},
      {21, "QChat"},
      {100, 1},
      {101, 1},
      {102, 1},
      {103, 1},
      {105, 1},
  });
  const NimProtocol::Packet reply = session->request(24, 10, body, timing_.qchatSendTimeout.count());
  if (reply.resultCode != NimProtocol::kResultOk) {
    throw error(reply.resultCode, "房间消息发送失败（" + std::to_string(reply.resultCode) + "）");
  }
  return clientId;
}

// ---- voice-channel members

std::vector<NimQChatRtcOnlineMember> NimQChatClient::getRTCChannelOnlineMembers(const std::string& serverId,
                                                                                const std::string& channelId) {
  const SessionPtr session = requireQChatSession();
  const auto server = NimText::parseDecimalInt64(NimProtocol::trimWhitespaceAndNewlines(serverId));
  const auto channel = NimText::parseDecimalInt64(NimProtocol::trimWhitespaceAndNewlines(channelId));
  if (!server || !channel) throw error(-2, "无效的 serverId 或 channelId");
  const Bytes body = NimProtocol::encodeProperties({{1, *server}, {2, *channel}});
  const NimProtocol::Packet reply = session->request(25, 4, body, timing_.qchatRtcMembersTimeout.count());
  if (reply.resultCode != NimProtocol::kResultOk) {
    throw error(reply.resultCode, "获取语音频道在线成员失败（" + std::to_string(reply.resultCode) + "）");
  }
  std::vector<NimQChatRtcOnlineMember> members;
  for (const PropertyMap& properties : NimProtocol::decodePropertyList(reply.body)) {
    NimQChatRtcOnlineMember member;
    member.accid = NimProtocol::trimWhitespaceAndNewlines(propertyOr(properties, 3));
    // An entry without an accid is skipped, so the result can be shorter than the list in the
    // reply.
    if (member.accid.empty()) continue;
    member.serverId = propertyOr(properties, 1, serverId);
    member.nick = propertyOr(properties, 4);
    member.avatar = propertyOr(properties, 5);
    member.custom = propertyOr(properties, 6);
    member.type = NimText::parseDecimalInt64(propertyOr(properties, 7)).value_or(0);
    member.joinTime = NimText::parseDecimalInt64(propertyOr(properties, 8)).value_or(0);
    const std::string valid = propertyOr(properties, 10);
    // Only a value that parses to zero makes the member invalid: "0" gives false, while "1", an
    // absent value and unparseable text (an empty optional differs from 0) give true.
    member.valid = valid.empty() || NimText::parseDecimalInt64(valid) != 0;
    members.push_back(std::move(member));
  }
  return members;
}

// ---- incoming messages

NimQChatMessage NimQChatClient::normalizeMessage(const PropertyMap& properties) {
  // Nothing is rejected here: absent tags leave empty strings and unreadable numbers become 0, so
  // the receiver has to cope with partly filled messages.
  NimQChatMessage message;
  message.serverId = propertyOr(properties, 1);
  message.channelId = propertyOr(properties, 2);
  message.fromAccount = propertyOr(properties, 3);
  message.fromClientType = NimText::parseDecimalInt64(propertyOr(properties, 4)).value_or(0);
  message.fromNick = propertyOr(properties, 6);
  message.time = NimText::parseDecimalInt64(propertyOr(properties, 7)).value_or(0);
  message.type = NimText::parseDecimalInt64(propertyOr(properties, 9)).value_or(0);
  message.body = propertyOr(properties, 10);
  message.attachment = propertyOr(properties, 11);
  message.ext = propertyOr(properties, 12);
  message.msgIdClient = propertyOr(properties, 13);
  message.msgIdServer = propertyOr(properties, 14);
  return message;
}

}  // namespace vesk::im
