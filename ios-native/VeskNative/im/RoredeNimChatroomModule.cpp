/*
 * Runs the chatroom connections that JavaScript asks for: one "live" channel and member channels
 * under their own keys. Each channel has a slot holding its client, its last status and the
 * promises still open. Host calls fill the slot and start a client; the client reports back
 * through the onChatroom callbacks, which find the slot by the client's address, settle promises
 * and send events. lock_ guards the slots and is released before promises are settled, events sent
 * or clients started. Sends and history requests run on one serial queue, client stops on another.
 */
#include "im/RoredeNimChatroomModule.h"

#include <chrono>
#include <cmath>

#include "VeskSettings.h"
#include "foundation/Text.h"
#include "im/NimError.h"
#include "im/NimText.h"
#include "im/NimTiming.h"
#include "jshost/Registry.h"

namespace vesk::im {
namespace {

using jshost::Array;
using jshost::Dictionary;
using jshost::PromiseReject;
using jshost::PromiseResolve;

// The key of the live channel. It decides which events a channel sends, and memberChannelKey
// refuses it.
const std::string kLive = "live";
// Reported for a channel that has no slot yet; after a disconnect the slot stays and reports
// "disconnected" instead.
const std::string kIdle = "idle";
const std::string kCancelled = "E_CANCELLED";
const std::string kTornDown = "已断开";
const std::string kSwitchTimedOut = "连接成员聊天室超时";
constexpr std::size_t kMaxRoomIdCharacters = 32;
constexpr std::int64_t kMaxHistoryLimit = 100;

namespace Event {
const std::string status = "RoredeNimChatroom:status";
const std::string channelStatus = "RoredeNimChatroom:channelStatus";
const std::string message = "RoredeNimChatroom:message";
const std::string channelMessage = "RoredeNimChatroom:channelMessage";
const std::string online = "RoredeNimChatroom:online";
const std::string sendResult = "RoredeNimChatroom:sendResult";
}  // namespace Event

std::string trimmed(const std::string& text) { return NimProtocol::trimWhitespaceAndNewlines(text); }

// A key that may name the live channel: blank means "live".
std::string channelKeyOrLive(const std::string& channelKey) {
  std::string key = trimmed(channelKey);
  return key.empty() ? kLive : key;
}

// A key that must name a member channel.
std::optional<std::string> memberChannelKey(const std::string& channelKey) {
  std::string key = trimmed(channelKey);
  // Refusing blank and "live" here keeps the member operations from connecting, switching or
  // dropping the live channel by accident.
  if (key.empty() || key == kLive) return std::nullopt;
  return key;
}

// Tested as passed: 1 to 32 user-perceived characters, each numeric.
bool isValidRoomId(const std::string& roomId) {
  // The count only bounds the length; the empty text and ill-formed UTF-8 are refused by the
  // numeric test.
  return foundation::graphemeCount(roomId) <= kMaxRoomIdCharacters && NimText::isAllNumericCharacters(roomId);
}

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A positive anchor that fits 64 bits, truncated; anything else means now.
std::int64_t historyAnchor(double anchorTime) {
  constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63
  // NaN fails both comparisons and so means now, as do 0 and negative values. The upper bound
  // keeps the cast defined, since 2^63 itself does not fit; 1500.9 becomes 1500.
  if (anchorTime > 0 && anchorTime < kInt64Limit) return static_cast<std::int64_t>(anchorTime);
  return nowMs();
}

// The entries go in in key order, each at the end, so no insertion searches
// the tree.
Dictionary messageRecord(const NimChatroomMessageView& message) {
  Dictionary record;
  const auto append = [&](const char* key, auto value) { record.emplace_hint(record.end(), key, value); };
  append("ext", message.extJson);
  append("fromAccount", message.fromAccount);
  append("fromAvatar", message.fromAvatar);
  append("fromNick", message.fromNick);
  append("msgType", message.msgType);
  append("text", message.text);
  append("time", static_cast<double>(message.time));
  append("uuid", message.uuid);
  return record;
}

Dictionary channelMessageRecord(const NimChatroomMessageView& message, const std::string& key,
                                const std::string& roomId) {
  // Adds to the live form of the record what a listener needs to tell channels apart, plus the raw
  // custom text, which live message events do not carry.
  Dictionary record = messageRecord(message);
  record.emplace("channelKey", key);
  record.emplace("roomId", roomId);
  record.emplace("customRaw", message.customRaw);
  return record;
}

// The states that end an attempt one way or the other.
bool settlesConnect(const std::string& state) {
  return state == NimChatroomState::connected || state == NimChatroomState::error ||
         state == NimChatroomState::disconnected;
}

}  // namespace

// The state of one channel. Apart from the constant key, its fields are read and written under the
// module's lock_. No operation here removes a slot from channels_, so the last status outlives the
// client, and a queued send shares ownership of the slot it was made for.
struct RoredeNimChatroomModule::ChannelSlot {
  struct SendPromise {
    PromiseResolve resolve;
    PromiseReject reject;
  };

  explicit ChannelSlot(std::string key_) : key(std::move(key_)) {}

  const std::string key;
  // The active client: its messages and send results are the ones passed on. Null before the first
  // connect and after a disconnect.
  ClientPtr client;
  std::string roomId;
  std::string lastStatus = kIdle;
  std::optional<std::string> lastStatusDetail;
  // The open connect promise. Both halves are taken out together by the first status that settles
  // it, by a disconnect or by a completed switch, so it is settled once.
  PromiseResolve connectResolve;
  PromiseReject connectReject;
  // The client of a switch in progress, running beside the active one until it connects. It is set
  // and cleared together with the room, promise and timer below, so a non-null pendingClient means
  // that switchReject can be called.
  ClientPtr pendingClient;
  std::string pendingRoomId;
  PromiseResolve switchResolve;
  PromiseReject switchReject;
  std::shared_ptr<dispatch::WorkItem> switchTimer;
  // Open send promises by the message's idClient. Whoever removes an entry under lock_ settles its
  // promise; this is what keeps a send result, a failed write and a disconnect from settling it
  // twice.
  std::unordered_map<std::string, SendPromise> sendCallbacks;
};

// Two queues, because a write may block the I/O queue and stopping the client is what ends it: a
// stop queued behind that write would never get its turn.
RoredeNimChatroomModule::RoredeNimChatroomModule()
    : ioQueue_(dispatch::makeSerialQueue("com.mr3t.dadezuv.nim.chatroom.io", dispatch::QoS::userInitiated)),
      teardownQueue_(dispatch::makeSerialQueue("com.mr3t.dadezuv.nim.chatroom.teardown", dispatch::QoS::utility)) {}

// ---------------------------------------------------------------------------
// Host operations

std::vector<std::string> RoredeNimChatroomModule::supportedEvents() const {
  return {Event::status, Event::channelStatus, Event::message, Event::channelMessage, Event::online, Event::sendResult};
}

void RoredeNimChatroomModule::startObserving() {
  std::lock_guard lock(lock_);
  hasListeners_ = true;
}

void RoredeNimChatroomModule::stopObserving() {
  std::lock_guard lock(lock_);
  hasListeners_ = false;
}

void RoredeNimChatroomModule::invalidate() {
  // The keys are copied first because disconnectSlot takes lock_ itself, and the mutex is not
  // recursive.
  std::vector<std::string> keys;
  {
    std::lock_guard lock(lock_);
    for (const auto& [key, slot] : channels_) keys.push_back(key);
  }
  // No "disconnected" events are sent during teardown, but open promises are still rejected.
  for (const std::string& key : keys) disconnectSlot(key, false);
  EventEmitter::invalidate();
}

// ---------------------------------------------------------------------------
// Connecting and disconnecting

void RoredeNimChatroomModule::connect(const std::string& appKey, const std::string& account, const std::string& token,
                                      const std::string& roomId, PromiseResolve resolve, PromiseReject reject) {
  disconnectSlot(kLive, false);  // even when the arguments turn out bad
  // The live channel reconnects by itself and polls the online count; member channels never poll,
  // and reconnect only when connectChannelAuto asks for it.
  connectSlot(kLive, {appKey, account, token}, roomId, true, true, std::move(resolve), std::move(reject));
}

void RoredeNimChatroomModule::connectChannel(const std::string& channelKey, const std::string& appKey,
                                             const std::string& account, const std::string& token,
                                             const std::string& roomId, PromiseResolve resolve, PromiseReject reject) {
  connectMemberChannel(channelKey, {appKey, account, token}, roomId, false, std::move(resolve), std::move(reject));
}

void RoredeNimChatroomModule::connectChannelAuto(const std::string& channelKey, const std::string& appKey,
                                                 const std::string& account, const std::string& token,
                                                 const std::string& roomId, bool autoReconnect, PromiseResolve resolve,
                                                 PromiseReject reject) {
  connectMemberChannel(channelKey, {appKey, account, token}, roomId, autoReconnect, std::move(resolve),
                       std::move(reject));
}

void RoredeNimChatroomModule::connectMemberChannel(const std::string& channelKey, const Credentials& credentials,
                                                   const std::string& roomId, bool autoReconnect,
                                                   PromiseResolve resolve, PromiseReject reject) {
  // A bad key is refused before anything is touched. After that the old connection goes first, so
  // bad credentials or a bad room leave the channel disconnected.
  const auto key = memberChannelKey(channelKey);
  if (!key) {
    reject("E_PARAM", "无效的聊天室通道标识");
    return;
  }
  disconnectSlot(*key, false);
  connectSlot(*key, credentials, roomId, autoReconnect, false, std::move(resolve), std::move(reject));
}

void RoredeNimChatroomModule::connectSlot(const std::string& key, const Credentials& credentials,
                                          const std::string& roomId, bool autoReconnect, bool pollOnlineCount,
                                          PromiseResolve resolve, PromiseReject reject) {
  // Trimming serves only this test; the client receives the credentials as they were passed.
  if (trimmed(credentials.appKey).empty() || trimmed(credentials.account).empty() ||
      trimmed(credentials.token).empty() || !isValidRoomId(roomId)) {
    reject("E_PARAM", "缺少有效的 appKey/account/token/roomId");
    return;
  }
  ClientPtr client = makeClient(credentials, roomId, autoReconnect, pollOnlineCount);
  PromiseReject replaced;
  {
    std::lock_guard lock(lock_);
    SlotPtr slot = getOrCreateSlotLocked(key);
    // disconnectSlot has normally emptied the promise already, but lock_ was free in between, so
    // another connect may have filed one. It is taken out here and rejected once the lock is
    // released, or its caller would wait forever.
    replaced = std::exchange(slot->connectReject, std::move(reject));
    slot->connectResolve = std::move(resolve);
    // The client must be in the slot before it starts: its callbacks look the slot up by client,
    // and a status from a client that no slot holds is dropped.
    slot->client = client;
    slot->roomId = roomId;
    slot->lastStatus = NimChatroomState::connecting;
    slot->lastStatusDetail.reset();
  }
  if (replaced) replaced(kCancelled, "已重连");
  client->start();  // its own "connecting" makes the first event
}

// Empties the slot in one step under lock_, then stops the clients and rejects the promises
// without it. Once the slot no longer holds a client, late callbacks from that client find no slot
// and change nothing. A switch in progress is ended too, along with its timer.
void RoredeNimChatroomModule::disconnectSlot(const std::string& channelKey, bool emitDisconnected) {
  ClientPtr client;
  ClientPtr pending;
  PromiseReject connectReject;
  PromiseReject switchReject;
  std::shared_ptr<dispatch::WorkItem> timer;
  std::unordered_map<std::string, ChannelSlot::SendPromise> sends;
  std::string key;
  {
    std::lock_guard lock(lock_);
    SlotPtr slot = slotLocked(channelKey);
    // A channel that was never connected has nothing to undo, and no event is sent for it even
    // when one was asked for.
    if (!slot) return;
    client = std::exchange(slot->client, nullptr);
    pending = std::exchange(slot->pendingClient, nullptr);
    connectReject = std::exchange(slot->connectReject, {});
    switchReject = std::exchange(slot->switchReject, {});
    timer = std::exchange(slot->switchTimer, nullptr);
    sends = std::exchange(slot->sendCallbacks, {});
    slot->connectResolve = {};
    slot->switchResolve = {};
    slot->roomId.clear();
    slot->pendingRoomId.clear();
    // Set here because the stopped client can no longer report it: the slot has let go of it.
    slot->lastStatus = NimChatroomState::disconnected;
    slot->lastStatusDetail.reset();
    key = slot->key;
  }
  if (timer) timer->cancel();
  stopOnTeardownQueue(std::move(pending));
  stopOnTeardownQueue(std::move(client));
  if (connectReject) connectReject(kCancelled, kTornDown);
  if (switchReject) switchReject(kCancelled, kTornDown);
  for (auto& [id, promise] : sends) promise.reject(kCancelled, kTornDown);
  // The room is already cleared, so the event carries an empty room id. It follows the rejections,
  // so open promises are settled before listeners hear of the disconnect.
  if (emitDisconnected) emitSlotStatus(key, "", std::string(NimChatroomState::disconnected), std::nullopt);
}

void RoredeNimChatroomModule::disconnect() { disconnectSlot(kLive, true); }

void RoredeNimChatroomModule::disconnectChannel(const std::string& channelKey) {
  if (const auto key = memberChannelKey(channelKey)) disconnectSlot(*key, true);
}

// ---------------------------------------------------------------------------
// Moving a member channel to another room

void RoredeNimChatroomModule::switchChannelRoom(const std::string& channelKey, const std::string& appKey,
                                                const std::string& account, const std::string& token,
                                                const std::string& nextRoomId, PromiseResolve resolve,
                                                PromiseReject reject) {
  // Connects a second client to the next room while the active one keeps serving the current room.
  // Three things can end the switch: a settling status of the new client, the timer, or a
  // disconnect. Whichever takes pendingClient out of the slot first settles the promise; the
  // others then find nothing to do.
  const auto key = memberChannelKey(channelKey);
  if (!key) {
    reject("E_PARAM", "无效的聊天室通道标识");
    return;
  }
  if (trimmed(appKey).empty() || trimmed(account).empty() || trimmed(token).empty() || !isValidRoomId(nextRoomId)) {
    reject("E_PARAM", "入场响应没有返回有效的成员聊天室");
    return;
  }
  // The new client does not reconnect by itself, so a failed attempt is reported. It also stays
  // that way after it is promoted, whatever the replaced client was set to do.
  ClientPtr pending = makeClient({appKey, account, token}, nextRoomId, false, false);
  // The timer holds weak references only, so a waiting time-out keeps neither the module nor an
  // abandoned client alive.
  auto timer = std::make_shared<dispatch::WorkItem>(
      [weak = weakSelf(this), key = *key, weakPending = std::weak_ptr<NimChatroomClient>(pending)] {
        if (auto self = weak.lock()) self->switchTimedOut(key, weakPending);
      });
  bool busy = false;
  {
    std::lock_guard lock(lock_);
    SlotPtr slot = getOrCreateSlotLocked(*key);
    // Only one switch per channel at a time. The test and the filing share one lock, so of two
    // simultaneous calls one gets E_BUSY and the first switch goes on undisturbed.
    busy = slot->pendingClient != nullptr;
    if (!busy) {
      slot->pendingClient = pending;
      slot->pendingRoomId = nextRoomId;
      slot->switchResolve = std::move(resolve);
      slot->switchReject = reject;
      slot->switchTimer = timer;
    }
  }
  if (busy) {
    reject("E_BUSY", "正在连接成员聊天室，请稍候");  // the new client is never started
    return;
  }
  // Scheduled before the client starts, so the time-out covers the whole attempt. The delay
  // follows the time scale, 15 s at scale 1.
  dispatch::mainQueue()->asyncAfter(NimTiming::current().channelSwitchTimeout, timer);
  pending->start();
}

void RoredeNimChatroomModule::switchTimedOut(const std::string& key, const std::weak_ptr<NimChatroomClient>& pending) {
  ClientPtr client;
  PromiseReject reject;
  std::string roomId;
  {
    std::lock_guard lock(lock_);
    SlotPtr slot = slotLocked(key);
    // The switch may have been settled, or another begun, before the timer ran. Comparing clients
    // keeps an old timer from ending a newer switch; if the client is already gone, lock() gives
    // null, which differs from the non-null pendingClient.
    if (!slot || !slot->pendingClient || slot->pendingClient != pending.lock()) return;
    reject = std::exchange(slot->switchReject, {});
    slot->switchResolve = {};
    client = std::exchange(slot->pendingClient, nullptr);
    slot->pendingRoomId.clear();
    slot->switchTimer.reset();
    slot->lastStatus = NimChatroomState::error;
    slot->lastStatusDetail = kSwitchTimedOut;
    // The active client and its room are left as they were, so the event names the room the
    // channel is still in, or "" when there was none.
    roomId = slot->roomId;
  }
  stopOnTeardownQueue(std::move(client));
  emitSlotStatus(key, roomId, std::string(NimChatroomState::error), kSwitchTimedOut);
  reject("E_TIMEOUT", kSwitchTimedOut);
}

// ---------------------------------------------------------------------------
// Status from the clients

void RoredeNimChatroomModule::onChatroomStatus(NimChatroomClient& client, const std::string& state,
                                               const std::optional<std::string>& detail) {
  // The pending role is tested first, as its statuses settle the switch and not the connect
  // promise. A client in neither role has been released, and its status is ignored. The handlers
  // take over the held lock and unlock it before calling out; the local pointer keeps the slot
  // alive meanwhile.
  std::unique_lock lock(lock_);
  if (SlotPtr slot = slotWithPendingLocked(client)) {
    handlePendingStatusLocked(lock, *slot, state, detail);
  } else if (SlotPtr active = slotWithClientLocked(client)) {
    handleActiveStatusLocked(lock, *active, state, detail);
  }
}

void RoredeNimChatroomModule::handlePendingStatusLocked(std::unique_lock<std::mutex>& lock, ChannelSlot& slot,
                                                        const std::string& state,
                                                        const std::optional<std::string>& detail) {
  if (!settlesConnect(state)) return;  // a pending client's "connecting" is not reported
  // Copied, like the room further down, because the slot may change as soon as the lock is
  // released.
  const std::string key = slot.key;
  auto timer = std::exchange(slot.switchTimer, nullptr);
  if (state == NimChatroomState::connected) {
    // The inner exchange empties pendingClient and yields the new client; the outer one makes it
    // active and yields the old. Both happen under one lock, so no callback sees the channel
    // between rooms. `old` is null when the channel had no connection before the switch.
    ClientPtr old = std::exchange(slot.client, std::exchange(slot.pendingClient, nullptr));
    slot.roomId = std::exchange(slot.pendingRoomId, {});
    PromiseResolve resolve = std::exchange(slot.switchResolve, {});
    slot.switchReject = {};
    // The connect promise of the client just replaced would otherwise wait
    // for a status that the promoted client, already connected, never sends.
    PromiseResolve connectResolve = std::exchange(slot.connectResolve, {});
    slot.connectReject = {};
    slot.lastStatus = state;
    slot.lastStatusDetail = "";
    const std::string roomId = slot.roomId;
    lock.unlock();
    if (timer) timer->cancel();
    // The old client is stopped only now that the new one is connected. It is no longer in the
    // slot, so the end of its connection is not reported as the channel's.
    stopOnTeardownQueue(std::move(old));
    emitSlotStatus(key, roomId, state, "");
    resolve(true);
    if (connectResolve) connectResolve(true);
    return;
  }
  // The client's own text wins when it is not empty; otherwise the text depends on whether the
  // attempt failed or the connection ended.
  const std::string message = detail && !detail->empty()         ? *detail
                              : state == NimChatroomState::error ? "切换成员聊天室失败"
                                                                 : "成员聊天室连接中断";
  PromiseReject reject = std::exchange(slot.switchReject, {});
  slot.switchResolve = {};
  // A failed switch gives up only the pending client. The active one stays in place, and a new
  // switch may be started at once.
  ClientPtr pending = std::exchange(slot.pendingClient, nullptr);
  slot.pendingRoomId.clear();
  slot.lastStatus = state;
  slot.lastStatusDetail = message;
  // Names the room the active client still serves, not the one that could not be entered.
  const std::string roomId = slot.client ? slot.roomId : "";
  lock.unlock();
  if (timer) timer->cancel();
  stopOnTeardownQueue(std::move(pending));
  emitSlotStatus(key, roomId, state, message);
  reject("E_SWITCH", message);
}

void RoredeNimChatroomModule::handleActiveStatusLocked(std::unique_lock<std::mutex>& lock, ChannelSlot& slot,
                                                       const std::string& state,
                                                       const std::optional<std::string>& detail) {
  PromiseResolve resolve;
  PromiseReject reject;
  // Only the first settling status finds the promise. Statuses of later reconnects find both
  // functions empty and go out as events alone, and "connecting" leaves the promise open.
  if (settlesConnect(state)) {
    resolve = std::exchange(slot.connectResolve, {});
    reject = std::exchange(slot.connectReject, {});
  }
  // Kept for channelStatus, which answers from the slot without asking the client.
  slot.lastStatus = state;
  slot.lastStatusDetail = detail;
  const std::string key = slot.key;
  const std::string roomId = slot.roomId;
  lock.unlock();
  // The promise is settled before the event goes out. The fallback texts apply only when the
  // client gave no detail at all; an empty detail is passed on as it is.
  if (state == NimChatroomState::connected) {
    if (resolve) resolve(true);
  } else if (state == NimChatroomState::error) {
    if (reject) reject("E_CONNECT", detail.value_or("聊天室连接失败"));
  } else if (state == NimChatroomState::disconnected) {
    if (reject) reject("E_CONNECT", detail.value_or("聊天室已断开"));
  }
  emitSlotStatus(key, roomId, state, detail);
}

void RoredeNimChatroomModule::status(PromiseResolve resolve, PromiseReject reject) {
  channelStatus(kLive, std::move(resolve), std::move(reject));
}

void RoredeNimChatroomModule::channelStatus(const std::string& channelKey, PromiseResolve resolve, PromiseReject) {
  // The answer for a channel without a slot: this call never rejects, and an unknown key reads as
  // "idle", not connected.
  std::string state = kIdle;
  std::string detail;
  {
    std::lock_guard lock(lock_);
    if (SlotPtr slot = slotLocked(channelKeyOrLive(channelKey))) {
      state = slot->lastStatus;
      detail = slot->lastStatusDetail.value_or("");
    }
  }
  resolve(Dictionary{{"state", state}, {"detail", detail}, {"connected", state == NimChatroomState::connected}});
}

// ---------------------------------------------------------------------------
// Traffic

void RoredeNimChatroomModule::send(const std::string& text, const std::string& customJson, PromiseResolve resolve,
                                   PromiseReject reject) {
  SlotPtr slot;
  ClientPtr client;
  {
    std::lock_guard lock(lock_);
    slot = slotLocked(kLive);
    // Sends go to the live channel only. Slot and client are captured together, so the queued send
    // can later tell whether the slot still holds the same client.
    if (slot) client = slot->client;
  }
  if (!client) {
    reject("E_STATE", "聊天室尚未连接");
    return;
  }
  // The write may block while the server does not read; on the I/O queue it
  // cannot hold up disconnect or invalidate, which end it by stopping the client.
  ioQueue_->async([weak = weakSelf(this), slot, client, text, customJson, resolve, reject] {
    if (auto self = weak.lock()) {
      self->sendOnIoQueue(*slot, *client, text, customJson, resolve, reject);
    } else {
      reject(kCancelled, "模块已销毁");
    }
  });
}

// Files the promise under the id that sendText hands to the callback, and leaves settling it to
// onChatroomSendResult or disconnectSlot. It is settled here only if the write fails or the
// channel has already let the client go.
void RoredeNimChatroomModule::sendOnIoQueue(ChannelSlot& slot, NimChatroomClient& client, const std::string& text,
                                            const std::string& customJson, const PromiseResolve& resolve,
                                            const PromiseReject& reject) {
  std::optional<std::string> filedId;
  bool released = false;  // the channel let the client go before the line was filed
  try {
    client.sendText(text, customJson, [&](const std::string& idClient) {
      std::lock_guard lock(lock_);
      // Test and filing share one lock with disconnectSlot, which removes the client and empties
      // sendCallbacks together. So either the disconnect finds this entry and rejects it, or this
      // test sees that the client is gone and files nothing.
      released = slot.client.get() != &client;
      if (released) return;
      filedId = idClient;
      slot.sendCallbacks[idClient] = {resolve, reject};
    });
  } catch (const NimException& failure) {
    // Nothing filed means nobody else can know the promise, so it is rejected directly. Otherwise
    // the right to reject it goes to whoever erases the entry.
    if (filedId) {
      std::lock_guard lock(lock_);
      if (slot.sendCallbacks.erase(*filedId) == 0) return;  // a send result or teardown settled it already
    }
    reject("E_SEND", failure.error().description, failure.error());
    return;
  }
  // Reached when sendText returned without an exception. A filed promise stays open for the send
  // result; an unfiled one would be lost without this rejection.
  if (released) reject(kCancelled, kTornDown);
}

void RoredeNimChatroomModule::fetchChannelHistory(const std::string& channelKey, std::int64_t limit, double anchorTime,
                                                  PromiseResolve resolve, PromiseReject reject) {
  const std::string key = channelKeyOrLive(channelKey);
  ClientPtr client;
  std::string roomId;
  {
    std::lock_guard lock(lock_);
    // Client and room are read under one lock, so the records carry the room this client serves
    // even if the channel moves on before the answer arrives.
    if (SlotPtr slot = slotLocked(key); slot && slot->client) {
      client = slot->client;
      roomId = slot->roomId;
    }
  }
  if (!client) {
    reject("E_STATE", "聊天室通道尚未连接");
    return;
  }
  // Fixed before queueing, so that "now" means the time of the call and not the end of a wait
  // behind a blocked write.
  const std::int64_t anchor = historyAnchor(anchorTime);
  ioQueue_->async([client, limit, anchor, key, roomId, resolve, reject] {
    // A limit of 0 or less asks for 1 message, and 500 asks for 100. The callback captures copies
    // and not the module, so it can settle the promise without it.
    client->fetchHistory(std::clamp<std::int64_t>(limit, 1, kMaxHistoryLimit), anchor,
                         [key, roomId, resolve, reject](bool ok, std::vector<NimChatroomMessage> messages,
                                                        std::optional<std::string> error) {
                           if (!ok) {
                             reject("E_HISTORY", error.value_or("拉取聊天室历史失败"));
                             return;
                           }
                           Array records;
                           // History records have the channel form for the live channel too, with
                           // key, room and raw custom text, unlike live message events.
                           for (const auto& message : messages) {
                             records.emplace_back(channelMessageRecord(message.view(), key, roomId));
                           }
                           resolve(std::move(records));
                         });
  });
}

void RoredeNimChatroomModule::onChatroomMessage(NimChatroomClient& client, const NimChatroomMessageView& message) {
  std::string key;
  std::string roomId;
  {
    std::lock_guard lock(lock_);
    // Only active clients are looked up, so messages from the room of an unfinished switch are
    // dropped until its client is promoted. Without listeners it returns before a record is built.
    SlotPtr slot = slotWithClientLocked(client);
    if (!slot || !hasListeners_) return;
    key = slot->key;
    roomId = slot->roomId;
  }
  if (key == kLive) {
    sendEvent(Event::message, messageRecord(message));
  } else {
    sendEvent(Event::channelMessage, channelMessageRecord(message, key, roomId));
  }
}

void RoredeNimChatroomModule::onChatroomOnlineCount(NimChatroomClient& client, std::int64_t count) {
  {
    std::lock_guard lock(lock_);
    SlotPtr slot = slotWithClientLocked(client);
    // Member channels never report a count, even if a client of theirs should deliver one.
    if (!slot || slot->key != kLive) return;
  }
  emit(Event::online, Dictionary{{"count", count}});
}

void RoredeNimChatroomModule::onChatroomSendResult(NimChatroomClient& client, const std::string& idClient, bool ok,
                                                   const std::optional<std::string>& detail) {
  std::optional<ChannelSlot::SendPromise> promise;
  bool live = false;
  {
    std::lock_guard lock(lock_);
    SlotPtr slot = slotWithClientLocked(client);
    if (!slot) return;
    // Extracting removes the entry and takes the promise in one step, so a disconnect or failed
    // write that comes later cannot settle it again. An unknown id leaves `promise` empty.
    if (auto node = slot->sendCallbacks.extract(idClient)) promise = std::move(node.mapped());
    live = slot->key == kLive;
  }
  if (promise) {
    if (ok) {
      promise->resolve(idClient);
    } else {
      promise->reject("E_SEND", detail.value_or("发送弹幕失败"));
    }
  }
  // Sent for the live channel even when no promise was found, so listeners also see results whose
  // promise is already settled.
  if (live) emit(Event::sendResult, Dictionary{{"idClient", idClient}, {"ok", ok}, {"detail", detail.value_or("")}});
}

// ---------------------------------------------------------------------------
// Helpers

RoredeNimChatroomModule::ClientPtr RoredeNimChatroomModule::makeClient(const Credentials& credentials,
                                                                       const std::string& roomId, bool autoReconnect,
                                                                       bool pollOnlineCount) {
  // The client gets a weak reference to the module as its listener. The slots own the clients, so
  // a strong one would form a cycle and keep both alive.
  return NimChatroomClient::make({
      .appKey = credentials.appKey,
      .account = credentials.account,
      .token = credentials.token,
      .roomId = roomId,
      .listener = weakSelf(this),
      .lbsUrl = settings::value("lbs_base_url") + "/lbs/chat.jsp",
      .autoReconnect = autoReconnect,
      .pollOnlineCount = pollOnlineCount,
  });
}

void RoredeNimChatroomModule::stopOnTeardownQueue(ClientPtr client) {
  // A null client is ignored, so callers pass on whatever the slot held. The queued task owns the
  // client until stop returns, and the caller does not wait for it.
  if (client) teardownQueue_->async([client = std::move(client)] { client->stop(); });
}

RoredeNimChatroomModule::SlotPtr RoredeNimChatroomModule::getOrCreateSlotLocked(const std::string& key) {
  const std::string normalised = channelKeyOrLive(key);
  // try_emplace leaves an existing slot alone and adds a null pointer for a new key. The next line
  // fills it under the same lock, so nobody ever finds a null slot in the map.
  auto [slot, added] = channels_.try_emplace(normalised);
  if (added) slot->second = std::make_shared<ChannelSlot>(normalised);
  return slot->second;
}

RoredeNimChatroomModule::SlotPtr RoredeNimChatroomModule::slotLocked(const std::string& key) const {
  // Looks the key up exactly as given and creates nothing; callers trim it or map blank to "live"
  // beforehand.
  auto found = channels_.find(key);
  return found == channels_.end() ? nullptr : found->second;
}

RoredeNimChatroomModule::SlotPtr RoredeNimChatroomModule::slotWithClientLocked(const NimChatroomClient& client) const {
  for (const auto& [key, slot] : channels_) {
    // Compared by address: an emptied slot holds null and so never matches. Slots are few enough
    // to search one by one, one per channel key used so far.
    if (slot->client.get() == &client) return slot;
  }
  return nullptr;
}

RoredeNimChatroomModule::SlotPtr RoredeNimChatroomModule::slotWithPendingLocked(const NimChatroomClient& client) const {
  for (const auto& [key, slot] : channels_) {
    if (slot->pendingClient.get() == &client) return slot;
  }
  return nullptr;
}

void RoredeNimChatroomModule::emitSlotStatus(const std::string& key, const std::string& roomId,
                                             const std::string& state, const std::optional<std::string>& detail) {
  // The live event carries neither key nor room. The callers must have released lock_, because
  // emit takes it again.
  if (key == kLive) {
    emit(Event::status, Dictionary{{"state", state}, {"detail", detail.value_or("")}});
  } else {
    emit(Event::channelStatus,
         Dictionary{{"channelKey", key}, {"roomId", roomId}, {"state", state}, {"detail", detail.value_or("")}});
  }
}

void RoredeNimChatroomModule::emit(const std::string& name, Dictionary body) {
  {
    std::lock_guard lock(lock_);
    if (!hasListeners_) return;
  }
  // Sent after the lock is released, so a listener's reaction that calls back into the module
  // cannot deadlock on it.
  sendEvent(name, std::move(body));
}

// ---------------------------------------------------------------------------
// Binding to the declaration

namespace {

// Ties the names JavaScript calls to the methods. Each selector has one colon per argument, in the
// order of the C++ parameters: "send:customJson:resolver:rejecter:" has four, "disconnect" none. A
// changed parameter list therefore needs its selector changed as well.
const jshost::Binder kBinding{{
    .className = "RoredeNimChatroomModule",
    .create = [] { return std::make_shared<RoredeNimChatroomModule>(); },
    .methods =
        {
            jshost::method("connect:account:token:roomId:resolver:rejecter:", &RoredeNimChatroomModule::connect),
            jshost::method("connectChannel:appKey:account:token:roomId:resolver:rejecter:",
                           &RoredeNimChatroomModule::connectChannel),
            jshost::method("connectChannelAuto:appKey:account:token:roomId:autoReconnect:resolver:rejecter:",
                           &RoredeNimChatroomModule::connectChannelAuto),
            jshost::method("fetchChannelHistory:limit:anchorTime:resolver:rejecter:",
                           &RoredeNimChatroomModule::fetchChannelHistory),
            jshost::method("switchChannelRoom:appKey:account:token:nextRoomId:resolver:rejecter:",
                           &RoredeNimChatroomModule::switchChannelRoom),
            jshost::method("send:customJson:resolver:rejecter:", &RoredeNimChatroomModule::send),
            jshost::method("disconnect", &RoredeNimChatroomModule::disconnect),
            jshost::method("disconnectChannel:", &RoredeNimChatroomModule::disconnectChannel),
            jshost::method("status:rejecter:", &RoredeNimChatroomModule::status),
            jshost::method("channelStatus:resolver:rejecter:", &RoredeNimChatroomModule::channelStatus),
        },
}};

}  // namespace

}  // namespace vesk::im
