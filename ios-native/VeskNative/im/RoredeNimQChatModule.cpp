/*
 * Holds one chat client at a time for JavaScript: connect installs it in client_ and parks the
 * caller's promise until a QChat status settles it. Requests copy client_ and run on rpcQueue_,
 * settling their own promises without touching the module again. Reports return through a
 * ClientListener, and only those of the client still in client_ reach the state, the promise or an
 * event. emit takes stateLock_, a non-recursive mutex, so methods change state in a locked block
 * and call clients, promises and emit after it. Without a client, subscriptions resolve false,
 * while sends and member reads reject with E_STATE.
 */
#include "im/RoredeNimQChatModule.h"

#include <chrono>
#include <utility>

#include "VeskSettings.h"
#include "im/NimProtocol.h"
#include "jshost/Registry.h"

namespace vesk::im {
namespace {

using jshost::Dictionary;
using jshost::PromiseReject;
using jshost::PromiseResolve;

constexpr const char* kStatusEvent = "RoredeNimQChat:status";
constexpr const char* kNimStatusEvent = "RoredeNimQChat:nimStatus";
constexpr const char* kCustomNotificationEvent = "RoredeNimQChat:customNotification";
constexpr const char* kMessageEvent = "RoredeNimQChat:message";
constexpr const char* kNotConnected = "成员房间尚未连接";

bool contains(const std::string& text, const char* marker) { return text.find(marker) != std::string::npos; }

// Whether a QChat "error" during a connect looks like a link still coming up.
bool isTransientDisconnectDuringConnect(const std::string& detail) {
  // Refusals are tested first because one detail can hold both kinds of words: "登录失败: 请求超时" has a
  // passing marker too, yet counts as final.
  for (const char* refusal : {"登录失败", "握手失败", "地址"}) {
    if (contains(detail, refusal)) return false;
  }
  for (const char* passing : {"云信连接尚未就绪", "云信尚未登录完成", "连接已断开", "请求超时", "Socket"}) {
    if (contains(detail, passing)) return true;
  }
  // The match is by case-sensitive substring, and an empty detail matches nothing, so an error
  // without a detail is never treated as passing.
  return contains(detail, "EOF");
}

std::string msgTypeOf(std::int64_t type) {
  switch (type) {
    case 0: return "text";
    case 1: return "IMAGE";
    case 2: return "AUDIO";
    case 3: return "VIDEO";
    case 4: return "LOCATION";
    case 5: return "NOTIFICATION";
    case 6: return "FILE";
    case 10: return "TIP";
    case 100: return "qchatCustom";
    // A type without a name is passed on as its decimal text, so 7 becomes "7" and the JavaScript
    // side still gets a string.
    default: return std::to_string(type);
  }
}

double nowMs() {
  using namespace std::chrono;
  // The wall clock in milliseconds since 1970, as a double for JavaScript; present values are far
  // below 2^53, so no millisecond is lost.
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string lbsUrl() { return settings::value("lbs_base_url") + "/lbs/conf.jsp"; }

// A missing detail becomes an empty string, so the key is present with a string value in every
// status event.
Dictionary stateRecord(const std::string& state, const std::optional<std::string>& detail) {
  return {{"state", state}, {"detail", detail.value_or("")}};
}

Dictionary memberRecord(const NimQChatRtcOnlineMember& member) {
  return {
      {"serverId", member.serverId}, {"accid", member.accid},   {"nick", member.nick},
      {"avatar", member.avatar},     {"custom", member.custom}, {"type", member.type},
      {"joinTime", static_cast<double>(member.joinTime)},       {"valid", member.valid},
  };
}

}  // namespace

// Both links back are weak: the module owns its client and this listener, so a strong pointer to
// either from here could keep them alive in a cycle. If the module is gone, a report is dropped.
// The client pointer travels with each report so that the module can compare it with client_.
class RoredeNimQChatModule::ClientListener final : public NimQChatClientListener {
 public:
  explicit ClientListener(std::weak_ptr<RoredeNimQChatModule> module) : module_(std::move(module)) {}
  // Set once, before the client connects.
  void bind(WeakClient client) { client_ = std::move(client); }

  void onQChatStatus(const std::string& state, const std::optional<std::string>& detail) override {
    if (auto module = module_.lock()) module->onQChatStatus(client_, state, detail);
  }
  void onQChatNimStatus(const std::string& state, const std::optional<std::string>& detail) override {
    if (auto module = module_.lock()) module->onQChatNimStatus(client_, state, detail);
  }
  void onQChatCustomNotification(const NimCustomNotification& notification) override {
    if (auto module = module_.lock()) module->onQChatCustomNotification(client_, notification);
  }
  void onQChatMessage(const NimQChatMessage& message) override {
    if (auto module = module_.lock()) module->onQChatMessage(client_, message);
  }

 private:
  std::weak_ptr<RoredeNimQChatModule> module_;
  WeakClient client_;
};

// The queue is concurrent, so one slow blocking request does not hold up the next; requests queued
// one after another may overlap and finish in a different order.
RoredeNimQChatModule::RoredeNimQChatModule()
    : rpcQueue_(dispatch::makeConcurrentQueue("com.mr3t.dadezuv.nim.qchat.rpc", dispatch::QoS::userInitiated)) {}

std::vector<std::string> RoredeNimQChatModule::supportedEvents() const {
  return {kStatusEvent, kNimStatusEvent, kCustomNotificationEvent, kMessageEvent};
}

void RoredeNimQChatModule::startObserving() {
  std::lock_guard lock(stateLock_);
  hasListeners_ = true;
}

void RoredeNimQChatModule::stopObserving() {
  std::lock_guard lock(stateLock_);
  hasListeners_ = false;
}

void RoredeNimQChatModule::invalidate() {
  // Runs before the base class shuts down, so that the waiting connect is rejected and the final
  // "disconnected" events are handed over while the emitter is still valid.
  disconnect();
  EventEmitter::invalidate();
}

// ---- connection

void RoredeNimQChatModule::connect(const std::string& appKey, const std::string& account, const std::string& token,
                                   PromiseResolve resolve, PromiseReject reject) {
  // Blank credentials are refused before any state changes, so a bad call leaves the present
  // client and its waiting promise alone. Trimming serves this test only; the client receives the
  // values as given.
  for (const std::string* value : {&appKey, &account, &token}) {
    if (NimProtocol::trimWhitespaceAndNewlines(*value).empty()) {
      reject("E_PARAM", "缺少 appKey/account/token");
      return;
    }
  }
  // The client needs its listener when it is made and the listener needs the client to tag
  // reports, so the listener comes first and bind closes the loop. Until then its weak pointer is
  // empty and matches no client.
  auto listener = std::make_shared<ClientListener>(weakSelf(this));
  ClientPtr client = NimQChatClient::make(appKey, account, token, listener, lbsUrl());
  listener->bind(client);
  ClientPtr previous;
  PromiseReject previousReject;
  {
    std::lock_guard lock(stateLock_);
    // Client, listener, promise and states are swapped in one locked block, so no report can see
    // the new client with the old promise. From here on, reports of the previous client no longer
    // match client_ and are dropped. The old resolve function is simply overwritten, since that
    // promise is rejected below.
    previous = std::exchange(client_, client);
    clientListener_ = std::move(listener);
    previousReject = std::exchange(connectReject_, std::move(reject));
    connectResolve_ = std::move(resolve);
    transientErrorCount_ = 0;
    lastQChatState_ = "connecting";
    lastNimState_ = "connecting";
  }
  if (previous) previous->destroy();
  if (previousReject) previousReject("E_CANCELLED", "已重连");
  // Comes last, because a status can settle the promise only once client_ and the promise
  // functions are stored.
  client->connect();
}

void RoredeNimQChatModule::disconnect() {
  bool qchatAlreadyDisconnected = false;
  bool nimAlreadyDisconnected = false;
  ClientPtr client;
  PromiseReject reject;
  {
    std::lock_guard lock(stateLock_);
    // The old states are read before they are overwritten, as they decide which events go out. The
    // initial "idle" counts as not disconnected: a first call without any connect emits both
    // events, a second call emits none.
    qchatAlreadyDisconnected = lastQChatState_ == "disconnected";
    nimAlreadyDisconnected = lastNimState_ == "disconnected";
    lastQChatState_ = "disconnected";
    lastNimState_ = "disconnected";
    // Emptying client_ here means that later reports of this client are dropped, so the
    // "disconnected" events below have to be sent by this method itself.
    client = std::move(client_);
    clientListener_.reset();
    reject = std::exchange(connectReject_, {});
    connectResolve_ = {};
  }
  if (client) client->destroy();
  if (reject) reject("E_CANCELLED", "已断开");
  if (!qchatAlreadyDisconnected) emit(kStatusEvent, stateRecord("disconnected", std::nullopt));
  if (!nimAlreadyDisconnected) emit(kNimStatusEvent, stateRecord("disconnected", std::nullopt));
}

void RoredeNimQChatModule::status(PromiseResolve resolve, PromiseReject) {
  ClientPtr client;
  std::string state;
  std::string nimState;
  {
    std::lock_guard lock(stateLock_);
    client = client_;
    state = lastQChatState_;
    nimState = lastNimState_;
  }
  // Without a client the answer is "disconnected" for both links, even while the stored states are
  // still "idle".
  if (!client) {
    resolve(Dictionary{
        {"state", "disconnected"}, {"nimState", "disconnected"}, {"connected", false}, {"nimConnected", false}});
    return;
  }
  // The two states were copied under the lock, but the flags are asked of the client afterwards,
  // so they may be newer than the state strings next to them.
  resolve(Dictionary{{"state", state},
                     {"nimState", nimState},
                     {"connected", client->isQChatConnected()},
                     {"nimConnected", client->isNimConnected()}});
}

// ---- blocking requests, on the rpc queue

RoredeNimQChatModule::ClientPtr RoredeNimQChatModule::currentClient() const {
  std::lock_guard lock(stateLock_);
  return client_;
}

void RoredeNimQChatModule::subscribe(const std::string& serverId, PromiseResolve resolve, PromiseReject) {
  ClientPtr client = currentClient();
  if (!client) {
    resolve(false);
    return;
  }
  subscribeOnRpcQueue(client, {serverId}, std::move(resolve));
}

void RoredeNimQChatModule::subscribeBatch(const std::vector<std::string>& serverIds, PromiseResolve resolve,
                                          PromiseReject) {
  ClientPtr client = currentClient();
  std::vector<std::string> trimmed;
  for (const std::string& id : serverIds) {
    // Blank ids are left out while order and duplicates stay: " 12 ", "" and "7" become "12" and
    // "7". If nothing remains, the promise resolves false and no request is queued.
    std::string text = NimProtocol::trimWhitespaceAndNewlines(id);
    if (!text.empty()) trimmed.push_back(std::move(text));
  }
  if (!client || trimmed.empty()) {
    resolve(false);
    return;
  }
  subscribeOnRpcQueue(client, std::move(trimmed), std::move(resolve));
}

void RoredeNimQChatModule::subscribeOnRpcQueue(const ClientPtr& client, std::vector<std::string> serverIds,
                                               PromiseResolve resolve) {
  // The job captures its own copies of everything it needs and not the module, so it can outlive
  // both the call and the module.
  rpcQueue_->async([client, serverIds = std::move(serverIds), resolve = std::move(resolve)] {
    resolve(client->subscribeServers(serverIds));
  });
}

void RoredeNimQChatModule::send(const std::string& serverId, const std::string& channelId, const std::string& text,
                                const std::string& extJson, PromiseResolve resolve, PromiseReject reject) {
  // The empty optional marks a plain text message; sendCustom sets it, even for an empty
  // attachment string, and leaves the text empty.
  sendMessage(serverId, channelId, text, extJson, std::nullopt, std::move(resolve), std::move(reject));
}

void RoredeNimQChatModule::sendCustom(const std::string& serverId, const std::string& channelId,
                                      const std::string& attachment, const std::string& extJson,
                                      PromiseResolve resolve, PromiseReject reject) {
  sendMessage(serverId, channelId, "", extJson, attachment, std::move(resolve), std::move(reject));
}

void RoredeNimQChatModule::sendMessage(const std::string& serverId, const std::string& channelId,
                                       const std::string& text, const std::string& extJson,
                                       const std::optional<std::string>& attachment, PromiseResolve resolve,
                                       PromiseReject reject) {
  ClientPtr client = currentClient();
  if (!client) {
    reject("E_STATE", kNotConnected);
    return;
  }
  rpcQueue_->async([client, serverId, channelId, text, extJson, attachment, resolve = std::move(resolve),
                    reject = std::move(reject)] {
    // The client reports a failed request by throwing, and the exception has to become a rejection
    // here, inside the queued job, since the caller has long returned.
    try {
      resolve(client->sendMessage(serverId, channelId, text, extJson, attachment));
    } catch (const NimException& failure) {
      reject("E_SEND", failure.error().description, failure.error());
    }
  });
}

void RoredeNimQChatModule::getRTCChannelOnlineMembers(const std::string& serverId, const std::string& channelId,
                                                      PromiseResolve resolve, PromiseReject reject) {
  ClientPtr client = currentClient();
  if (!client) {
    reject("E_STATE", kNotConnected);
    return;
  }
  rpcQueue_->async([client, serverId, channelId, resolve = std::move(resolve), reject = std::move(reject)] {
    try {
      jshost::Array records;
      // The promise settles once, with the whole list; a channel without members gives an empty
      // array, not a rejection.
      for (const NimQChatRtcOnlineMember& member : client->getRTCChannelOnlineMembers(serverId, channelId)) {
        records.emplace_back(memberRecord(member));
      }
      resolve(std::move(records));
    } catch (const NimException& failure) {
      reject("E_RTC_MEMBERS", failure.error().description, failure.error());
    }
  });
}

// ---- listener calls

bool RoredeNimQChatModule::isCurrentClientLocked(const WeakClient& from) const {
  // The test for a null client_ matters: after a disconnect, an expired `from` also locks to null,
  // and two null pointers would compare equal.
  return client_ && client_ == from.lock();
}

bool RoredeNimQChatModule::isCurrentClient(const WeakClient& from) const {
  std::lock_guard lock(stateLock_);
  return isCurrentClientLocked(from);
}

void RoredeNimQChatModule::onQChatStatus(const WeakClient& from, const std::string& state,
                                         const std::optional<std::string>& detail) {
  std::string reported = state;
  PromiseResolve resolve;
  PromiseReject reject;
  bool repeatedDisconnect = false;
  {
    std::lock_guard lock(stateLock_);
    if (!isCurrentClientLocked(from)) return;
    const std::string previous = lastQChatState_;
    // Applies only while a connect waits, since connectResolve_ is empty otherwise. The count
    // allows two passes: of three "请求超时" errors in a row, the first finds 0 and the second 1, both
    // reported as "reconnecting", while the third finds 2, stays "error" and rejects the promise.
    if (state == "error" && connectResolve_ && transientErrorCount_ <= 1 &&
        isTransientDisconnectDuringConnect(detail.value_or(""))) {
      ++transientErrorCount_;
      reported = "reconnecting";
    }
    lastQChatState_ = reported;
    if (reported == "connected") transientErrorCount_ = 0;
    // A final state takes both functions out together, so the promise settles at most once and
    // later statuses find none. "reconnecting" is not in this list, which is what keeps the
    // promise waiting. A "disconnected" ends the wait at once, whatever its detail says.
    if (reported == "connected" || reported == "error" || reported == "disconnected") {
      resolve = std::exchange(connectResolve_, {});
      reject = std::exchange(connectReject_, {});
    }
    // Only a second "disconnected" directly after the first is silenced; connect resets the state
    // to "connecting", so a new client's first one is emitted.
    repeatedDisconnect = reported == "disconnected" && previous == "disconnected";
  }
  if (reported == "connected" && resolve) resolve(true);
  if (reported == "error" && reject) reject("E_CONNECT", detail.value_or("成员房间连接失败"));
  if (reported == "disconnected" && reject) reject("E_CONNECT", detail.value_or("成员房间连接已断开"));
  // Uses the reported state with the original detail, so a softened error arrives as
  // "reconnecting" together with its cause.
  if (!repeatedDisconnect) emit(kStatusEvent, stateRecord(reported, detail));
}

void RoredeNimQChatModule::onQChatNimStatus(const WeakClient& from, const std::string& state,
                                            const std::optional<std::string>& detail) {
  {
    std::lock_guard lock(stateLock_);
    if (!isCurrentClientLocked(from)) return;
    // This link has its own state and never settles the connect promise; only the QChat status
    // does that.
    const std::string previous = std::exchange(lastNimState_, state);
    if (state == "disconnected" && previous == "disconnected") return;
  }
  emit(kNimStatusEvent, stateRecord(state, detail));
}

void RoredeNimQChatModule::onQChatCustomNotification(const WeakClient& from,
                                                     const NimCustomNotification& notification) {
  // The check takes and releases stateLock_ by itself, because emit locks it again.
  if (!isCurrentClient(from)) return;
  emit(kCustomNotificationEvent, Dictionary{
                                     {"type", notification.type},
                                     {"fromAccount", notification.fromAccount},
                                     {"toAccount", notification.toAccount},
                                     {"content", notification.content},
                                     {"idServer", notification.idServer},
                                     {"receivedAt", nowMs()},
                                 });
}

void RoredeNimQChatModule::onQChatMessage(const WeakClient& from, const NimQChatMessage& message) {
  if (!isCurrentClient(from)) return;
  emit(kMessageEvent, Dictionary{
                          {"serverId", message.serverId},
                          {"channelId", message.channelId},
                          {"fromAccount", message.fromAccount},
                          {"fromNick", message.fromNick},
                          {"time", static_cast<double>(message.time)},
                          {"type", message.type},
                          {"msgType", msgTypeOf(message.type)},
                          {"body", message.body},
                          {"attachment", message.attachment},
                          {"ext", message.ext},
                          {"msgIdClient", message.msgIdClient},
                          {"msgIdServer", message.msgIdServer},
                      });
}

void RoredeNimQChatModule::emit(const std::string& name, Dictionary body) {
  {
    std::lock_guard lock(stateLock_);
    // Without listeners the event is discarded, not kept for a later observer; the stored states
    // are still updated, so status can be asked instead.
    if (!hasListeners_) return;
  }
  sendEvent(name, std::move(body));
}

// ---- binding to the declaration

namespace {

using Module = RoredeNimQChatModule;

// Each selector has one colon per parameter of its method, in the same order:
// "subscribe:resolver:rejecter:" stands for serverId, resolve and reject. A changed signature
// needs its selector changed too. The module is created in a shared_ptr, which the weak pointer
// held by ClientListener depends on.
const jshost::Binder kBinding{{
    .className = "RoredeNimQChatModule",
    .create = [] { return std::make_shared<Module>(); },
    .methods =
        {
            jshost::method("connect:account:token:resolver:rejecter:", &Module::connect),
            jshost::method("subscribe:resolver:rejecter:", &Module::subscribe),
            jshost::method("subscribeBatch:resolver:rejecter:", &Module::subscribeBatch),
            jshost::method("send:channelId:text:extJson:resolver:rejecter:", &Module::send),
            jshost::method("sendCustom:channelId:attachment:extJson:resolver:rejecter:", &Module::sendCustom),
            jshost::method("getRTCChannelOnlineMembers:channelId:resolver:rejecter:",
                           &Module::getRTCChannelOnlineMembers),
            jshost::method("status:rejecter:", &Module::status),
            jshost::method("disconnect", &Module::disconnect),
        },
}};

}  // namespace

}  // namespace vesk::im
