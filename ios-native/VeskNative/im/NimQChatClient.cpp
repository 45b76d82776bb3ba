// The QChat client's links: the location query, both logins, the NIM link's
// custom notifications, the QChat start-up over the NIM link, the status
// calls and teardown. The operations on the QChat link are in
// NimQChatClientOperations.cpp.
#include "im/NimQChatClient.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <utility>

#include "VeskSettings.h"
#include "foundation/UUID.h"
#include "im/NimText.h"

namespace vesk::im {
namespace {

using NimProtocol::Bytes;
using NimProtocol::ByteView;
using NimProtocol::Packet;

constexpr int kLoginCommand = 2;
constexpr int kNimLoginService = 2;
constexpr int kQChatLoginService = 24;
constexpr int kLoginSerial = 1;
// The limit for one start-up in startQChatBlocking; a failure of the last request goes to
// failStartup.
constexpr int kMaxAddressRequests = 4;

// Shared by all clients. Counts tasks that are executing, not those still queued or delayed.
std::atomic<std::size_t> gBackgroundTasksRunning{0};

// The first text of "common" -> "link", when that is an array of texts.
std::optional<std::string> firstLinkText(const nlohmann::json& reply) {
  // Also covers a reply that was not valid JSON, since the discarded value is no object.
  if (!reply.is_object()) return std::nullopt;
  auto common = reply.find("common");
  if (common == reply.end() || !common->is_object()) return std::nullopt;
  auto link = common->find("link");
  if (link == common->end() || !link->is_array() || link->empty()) return std::nullopt;
  // One element that is not a text rejects the array, even when the first element is usable.
  for (const auto& element : *link) {
    if (!element.is_string()) return std::nullopt;
  }
  return link->front().get<std::string>();
}

std::string setting(const char* name) { return settings::value(name); }

}  // namespace

std::shared_ptr<NimQChatClient> NimQChatClient::make(std::string appKey, std::string account, std::string token,
                                                     std::weak_ptr<NimQChatClientListener> listener,
                                                     std::string lbsUrl) {
  // The client must be owned by a shared_ptr, because its tasks and callbacks reach it through
  // weak_from_this.
  return std::shared_ptr<NimQChatClient>(new NimQChatClient(std::move(appKey), std::move(account), std::move(token),
                                                            std::move(listener), std::move(lbsUrl)));
}

// The device id is made once per client, so both logins, and every later QChat start-up, send the
// same one. The timing is read here too and stays fixed for this client.
NimQChatClient::NimQChatClient(std::string appKey, std::string account, std::string token,
                               std::weak_ptr<NimQChatClientListener> listener, std::string lbsUrl)
    : appKey_(std::move(appKey)),
      account_(std::move(account)),
      token_(std::move(token)),
      listener_(std::move(listener)),
      lbsUrl_(std::move(lbsUrl)),
      deviceId_(foundation::uuidString()),
      timing_(NimTiming::current()) {}

void NimQChatClient::connect() {
  {
    std::lock_guard lock(stateLock_);
    // A call on a client that is already running does nothing, so the location query is not
    // started twice.
    if (!stopped_) return;
    stopped_ = false;
  }
  runInBackground([](NimQChatClient& self) { self.bootstrap(); });
}

std::size_t NimQChatClient::backgroundTasksRunning() { return gBackgroundTasksRunning.load(); }

// The queued block holds only a weak reference, so a waiting task does not keep the client alive
// and lapses once the client is gone. While the task runs, self keeps the client from being freed
// under it.
void NimQChatClient::runInBackground(std::function<void(NimQChatClient&)> task, dispatch::Duration delay) {
  auto run = [weak = weak_from_this(), task = std::move(task)] {
    auto self = weak.lock();
    if (!self) return;
    ++gBackgroundTasksRunning;
    // Lowers the count on every way out of the task. It is destroyed before self, so the count
    // drops before this reference to the client is released.
    struct Leave {
      ~Leave() { --gBackgroundTasksRunning; }
    } leave;
    task(*self);
  };
  const dispatch::QueuePtr queue = dispatch::globalQueue(dispatch::QoS::utility);
  if (delay > dispatch::Duration::zero()) {
    queue->asyncAfter(delay, std::move(run));
  } else {
    queue->async(std::move(run));
  }
}

void NimQChatClient::destroy() {
  bool wasRunning = false;
  SessionPtr nim;
  SessionPtr qchat;
  {
    std::lock_guard lock(stateLock_);
    // Remembered so that a repeated destroy, or one before connect, reports no "disconnected".
    wasRunning = !stopped_;
    stopped_ = true;
    destroyed_ = true;
    // The sessions are moved out here and destroyed after the lock is released, because the
    // session callbacks take stateLock_ too.
    nim = std::move(nimSession_);
    qchat = std::move(qchatSession_);
  }
  {
    std::lock_guard lock(subLock_);
    subscribedServerIds_.clear();
    activeSubscribedServerIds_.clear();
  }
  // The same stop_ is handed to the location query in requestNimAddress.
  stop_->raise();
  // Must follow the change of state above: start-ups sleeping in waitForNimLogin or pauseStartup
  // wake, check again and can leave without sitting out their time.
  notifyStartups();
  if (qchat) qchat->destroy();
  if (nim) nim->destroy();
  if (!wasRunning) return;
  // Not through post: posts of a destroyed client are dropped.
  dispatch::mainQueue()->async([weak = weak_from_this()] {
    auto self = weak.lock();
    auto listener = self ? self->listener_.lock() : nullptr;
    if (!listener) return;
    listener->onQChatNimStatus("disconnected", std::nullopt);
    listener->onQChatStatus("disconnected", std::nullopt);
  });
}

bool NimQChatClient::isNimConnected() const {
  std::lock_guard lock(stateLock_);
  return isRunningLocked() && nimSession_ && nimSession_->connected();
}

bool NimQChatClient::isQChatConnected() const {
  std::lock_guard lock(stateLock_);
  return isRunningLocked() && qchatSession_ && qchatSession_->connected();
}

// ---- listener calls

void NimQChatClient::post(std::function<void(NimQChatClientListener&)> call) {
  {
    // Tested when the call is posted, not when it runs: a call already queued on the main queue at
    // destroy still reaches the listener.
    std::lock_guard lock(stateLock_);
    if (destroyed_) return;
  }
  // The main queue is serial, so the listener gets its calls in the order in which they were
  // queued.
  dispatch::mainQueue()->async([weak = weak_from_this(), call = std::move(call)] {
    auto self = weak.lock();
    auto listener = self ? self->listener_.lock() : nullptr;
    if (listener) call(*listener);
  });
}

void NimQChatClient::postStatus(std::string state, std::optional<std::string> detail) {
  post([state = std::move(state), detail = std::move(detail)](NimQChatClientListener& listener) {
    listener.onQChatStatus(state, detail);
  });
}

void NimQChatClient::postNimStatus(std::string state, std::optional<std::string> detail) {
  post([state = std::move(state), detail = std::move(detail)](NimQChatClientListener& listener) {
    listener.onQChatNimStatus(state, detail);
  });
}

// ---- the NIM link

void NimQChatClient::bootstrap() {
  postStatus("connecting");
  Session::Endpoint address;
  try {
    address = requestNimAddress();
  } catch (const NimException& failure) {
    // A query that fails after the client was stopped is expected and stays unreported.
    bool running = false;
    {
      std::lock_guard lock(stateLock_);
      running = isRunningLocked();
    }
    if (running) postStatus("error", failure.error().description);
    return;  // nothing retries the query
  }
  static constexpr LinkHandlers kNimHandlers{&NimQChatClient::onNimConnected, &NimQChatClient::onNimPacket,
                                             &NimQChatClient::onNimStatus};
  // No further condition is needed here: unlike QChat start-ups, this link has no sequence number
  // that a newer one could overtake.
  install(makeSession("NIM", makeNimLoginPacket(), kNimLoginService, {address}, true, kNimHandlers),
          &NimQChatClient::nimSession_, [] { return true; });
}

NimCommonlinkSession::Endpoint NimQChatClient::requestNimAddress() const {
  // Values from the JavaScript layer are encoded so that they cannot change the query.
  const std::string url = lbsUrl_ + "?k=" + NimProtocol::percentEncodeQueryValue(appKey_) +
                          "&id=" + NimProtocol::percentEncodeQueryValue(account_) +
                          "&v=" + setting("nim_sdk_version") + "&tp=1&dt=0";
  const double timeoutSeconds = std::chrono::duration<double>(timing_.locationQueryTimeout).count();
  const std::optional<Bytes> body = NimProtocol::syncHttpGet(url, timeoutSeconds, {}, stop_);
  std::optional<std::string> first;
  if (body) first = firstLinkText(nlohmann::json::parse(body->begin(), body->end(), nullptr, false));
  // No reply, invalid JSON, a missing or empty list and an empty first text all end in this one
  // error.
  if (!first || first->empty()) throw error(-10, "云信没有返回 NIM 连接地址");
  return parseAddress(*first);
}

Bytes NimQChatClient::makeNimLoginPacket() const {
  const Bytes body = NimProtocol::encodeProperties({
      {3, 1},
      {4, setting("nim_protocol_version")},
      {6, setting("nim_sdk_version")},
      {8, 1},
      {9, 1},
      {13, deviceId_},
      {18, appKey_},
      {19, account_},
      {25, setting("partner_app_id")},
      {40, setting("nim_sdk_version_text")},
      {42, setting("nim_sdk_build")},
      {1000, token_},
  });
  return NimProtocol::makePacket(kNimLoginService, kLoginCommand, kLoginSerial, body);
}

// The property numbers are this service's own and do not match the NIM login's: the token goes
// under 4 here and under 1000 there, the account under 2 and 19, the device id under 8 and 13.
Bytes NimQChatClient::makeQChatLoginPacket() const {
  const Bytes body = NimProtocol::encodeProperties({
      {1, appKey_},
      {2, account_},
      {3, 0},
      {4, token_},
      {6, 1},
      {8, deviceId_},
      {9, setting("nim_sdk_version")},
      {10, 1},
      {11, setting("nim_sdk_build")},
      {14, setting("nim_sdk_version_text")},
      {32, setting("partner_app_id")},
  });
  return NimProtocol::makePacket(kQChatLoginService, kLoginCommand, kLoginSerial, body);
}

// Builds the session for either link; handlers names the member functions its callbacks lead to.
// The session is returned unconnected, and install starts it.
NimQChatClient::SessionPtr NimQChatClient::makeSession(const std::string& tag, Bytes loginPacket, int loginServiceId,
                                                       std::vector<Session::Endpoint> endpoints, bool embedLogin,
                                                       const LinkHandlers& handlers) {
  // Neither the client nor the session is kept alive by the callbacks.
  auto box = std::make_shared<SessionBox>();
  // The callbacks have to be in the options before the session exists, so they capture the box and
  // look up the session in it when they run.
  std::weak_ptr<NimQChatClient> weak = weak_from_this();
  Session::Options options;
  options.loginPacket = std::move(loginPacket);
  options.loginServiceId = loginServiceId;
  options.loginCommandId = kLoginCommand;
  options.tag = tag;
  options.endpoints = std::move(endpoints);
  options.embedLoginInHandshake = embedLogin;
  options.onConnected = [weak, box, step = handlers.connected] {
    if (auto self = weak.lock()) ((*self).*step)(box->session);
  };
  options.onPacket = [weak, box, step = handlers.packet](const Packet& packet) {
    if (auto self = weak.lock()) ((*self).*step)(box->session, packet);
  };
  options.onStatus = [weak, box, step = handlers.status](const std::string& state,
                                                         const std::optional<std::string>& detail) {
    if (auto self = weak.lock()) ((*self).*step)(box->session, state, detail);
  };
  options.workerQueue = Session::makeWorkerQueue(tag);
  SessionPtr session = Session::make(std::move(options));
  // Filled in before install calls connect, so the link's first callback already finds its
  // session. Left empty, isCurrent would refuse every callback.
  box->session = session;
  return session;
}

// Puts a session into its field, then retires the earlier one and connects the new one.
// stillCurrent runs with stateLock_ held: it may read guarded fields but must not lock again.
void NimQChatClient::install(SessionPtr session, SessionPtr NimQChatClient::*field,
                             const std::function<bool()>& stillCurrent) {
  SessionPtr earlier;
  {
    std::lock_guard lock(stateLock_);
    if (!isRunningLocked() || !stillCurrent()) return;  // dropped, never connected
    // The field is set before connect, because the handlers ignore a session that is not the one
    // in its field.
    earlier = std::exchange(this->*field, session);
  }
  // Outside the lock, and before the new session connects, so the replaced link is told to close
  // first.
  if (earlier && earlier != session) earlier->destroy();
  session->connect();
}

// The caller holds stateLock_. This turns away late callbacks of a replaced session; the test of
// current keeps an expired from and an empty field, both null, from counting as a match.
bool NimQChatClient::isCurrent(const WeakSession& from, const SessionPtr& current) const {
  return isRunningLocked() && current && current == from.lock();
}

void NimQChatClient::onNimConnected(const WeakSession& from) {
  {
    std::lock_guard lock(stateLock_);
    if (!isCurrent(from, nimSession_)) return;
  }
  // Wakes a start-up that waits in waitForNimLogin for this login.
  notifyStartups();
  postNimStatus("connected");
  // Runs at each connection of the NIM link, so a reconnect also starts QChat anew, with the
  // back-off count at 0.
  startQChat(0);
}

void NimQChatClient::onNimPacket(const WeakSession& from, const Packet& packet) {
  {
    std::lock_guard lock(stateLock_);
    if (!isCurrent(from, nimSession_)) return;
  }
  handleNimPacket(packet);
}

void NimQChatClient::onNimStatus(const WeakSession& from, const std::string& state,
                                 const std::optional<std::string>& detail) {
  {
    std::lock_guard lock(stateLock_);
    if (!isCurrent(from, nimSession_)) return;
  }
  postNimStatus(state, detail);
  // QChat gets its addresses over the NIM link, so these two states are reported for both. Other
  // NIM states leave the QChat status alone.
  if (state == "error" || state == "reconnecting") postStatus(state, detail);
}

void NimQChatClient::handleNimPacket(const Packet& packet) {
  if (!packet.is(7, 3) || packet.body.empty()) return;
  NimProtocol::PropertyMap properties = NimProtocol::decodeProperties(packet.body);
  auto text = [&](std::uint32_t tag) {
    auto found = properties.find(tag);
    return found == properties.end() ? std::string() : found->second;
  };
  // contains is asked first because operator[] would insert a missing tag. A missing or undecimal
  // type becomes 0, which the next test drops.
  const std::int64_t type = NimText::parseDecimalInt64(properties.contains(1) ? properties[1] : "0").value_or(0);
  if (type != 100 && type != 101 && type != 103) return;
  NimCustomNotification notification{type, text(3), text(2), text(5), text(6)};
  if (notification.content.empty()) return;
  post([notification = std::move(notification)](NimQChatClientListener& listener) {
    listener.onQChatCustomNotification(notification);
  });
}

// ---- the QChat start-up

void NimQChatClient::startQChat(int retry, std::optional<std::int64_t> replacing) {
  std::int64_t linkSeq = 0;
  {
    std::lock_guard lock(stateLock_);
    // replacing is the number of the start-up that a delayed retry belongs to. If start-up 3
    // failed and a NIM login has since begun number 4, the retry for 3 finds 4 here and ends.
    if (!isRunningLocked() || (replacing && *replacing != qchatLinkSeq_)) return;
    // Taking a new number puts earlier start-ups out of date; install tests the number again
    // before it accepts their session.
    linkSeq = ++qchatLinkSeq_;
  }
  // Wakes an overtaken start-up, so that it gives its worker thread back instead of waiting to the
  // end.
  notifyStartups();
  runInBackground([linkSeq, retry](NimQChatClient& self) { self.startQChatBlocking(linkSeq, retry); });
}

// True only for the moment of the call, so startQChatBlocking asks again after each step that can
// block.
bool NimQChatClient::isStartupCurrent(std::int64_t linkSeq) const {
  std::lock_guard lock(stateLock_);
  return isStartupCurrentLocked(linkSeq);
}

void NimQChatClient::notifyStartups() {
  // Under the lock, so that a waiter between its check and its wait cannot miss it.
  std::lock_guard lock(stateLock_);
  stateChanged_.notify_all();
}

NimQChatClient::SessionPtr NimQChatClient::currentNimSession() const {
  std::lock_guard lock(stateLock_);
  return nimSession_;
}

// Ends at the login, when the start-up is overtaken, when there is no NIM session, or when the
// time is up. The result does not tell which, so the caller checks the start-up and the connection
// itself.
NimQChatClient::SessionPtr NimQChatClient::waitForNimLogin(std::int64_t linkSeq) const {
  std::unique_lock lock(stateLock_);
  stateChanged_.wait_for(lock, timing_.qchatNimLoginWait, [&] {
    return !isStartupCurrentLocked(linkSeq) || !nimSession_ || nimSession_->connected();
  });
  return nimSession_;
}

bool NimQChatClient::pauseStartup(std::int64_t linkSeq, NimTiming::Ms delay) const {
  std::unique_lock lock(stateLock_);
  // wait_for returns the condition's last value, so true here means that the full delay passed and
  // the start-up is still current.
  return !stateChanged_.wait_for(lock, delay, [&] { return !isStartupCurrentLocked(linkSeq); });
}

// Runs on a background worker, since it sleeps and waits for replies. Each return after a failed
// currency check is silent, because a newer start-up or the teardown then does the reporting.
void NimQChatClient::startQChatBlocking(std::int64_t linkSeq, int retry) {
  for (int attempt = 1;; ++attempt) {
    if (!isStartupCurrent(linkSeq)) return;
    SessionPtr nim = waitForNimLogin(linkSeq);
    if (!isStartupCurrent(linkSeq)) return;
    // This text is one of the markers in isTransientNimError, so failStartup treats it as passing.
    if (!nim || !nim->connected()) return failStartup(linkSeq, retry, {kDomain, -1, "云信连接尚未就绪"});
    Packet reply;
    try {
      reply = nim->request(24, 1, NimProtocol::encodeProperties({{1, "0"}}),
                           timing_.qchatAddressRequestTimeout.count());
    } catch (const NimException& failure) {
      if (!isStartupCurrent(linkSeq)) return;
      // Only transient errors are worth another request; others, and the fourth failure, end this
      // start-up.
      if (attempt == kMaxAddressRequests || !isTransientNimError(failure.error())) {
        return failStartup(linkSeq, retry, failure.error());
      }
      // The pause grows by one step each time: 1, 2, then 3 steps between the four requests.
      if (!pauseStartup(linkSeq, timing_.qchatAddressRetryStep * attempt)) return;
      continue;
    }
    if (!isStartupCurrent(linkSeq)) return;
    // The reply's result code is not looked at; invalid texts are skipped.
    std::vector<Session::Endpoint> endpoints;
    for (const std::string& text : decodeStringArray(reply.body)) {
      try {
        endpoints.push_back(parseAddress(text));
      } catch (const NimException&) {
      }
    }
    // This text matches no transient marker, so failStartup reports a plain error and plans no
    // retry.
    if (endpoints.empty()) return failStartup(linkSeq, retry, {kDomain, -3, "云信没有返回有效的 QChat 连接地址"});
    static constexpr LinkHandlers kQChatHandlers{&NimQChatClient::onQChatConnected, &NimQChatClient::onQChatPacket,
                                                 &NimQChatClient::onQChatLinkStatus};
    // The number is compared inside install, under the lock, so a start-up overtaken while
    // building its session cannot replace the newer one's. The reference capture is fine, as
    // install calls it before returning.
    install(makeSession("QChat", makeQChatLoginPacket(), kQChatLoginService, endpoints, false, kQChatHandlers),
            &NimQChatClient::qchatSession_, [&] { return qchatLinkSeq_ == linkSeq; });
    return;
  }
}

void NimQChatClient::failStartup(std::int64_t linkSeq, int retry, const NimError& failure) {
  if (!isStartupCurrent(linkSeq)) return;
  const SessionPtr nim = currentNimSession();
  const bool transient = isTransientNimError(failure);
  const std::string detail = "QChat: " + failure.description;
  // Retries here only while the NIM link is connected; otherwise its next login calls startQChat
  // anyway.
  if (nim && transient && nim->connected()) {
    // The NIM link stays logged in, so no new login will start the QChat link
    // again: report the failure like a failed link cycle and retry it here.
    postStatus("error", detail);
    postStatus("reconnecting");
    retryStartupLater(linkSeq, retry);
    return;
  }
  // A NIM link that is still coming up starts a new start-up at its login.
  postStatus(nim && transient ? "reconnecting" : "error", detail);
}

void NimQChatClient::retryStartupLater(std::int64_t linkSeq, int retry) {
  // The raised count feeds the next backoffDelay, and linkSeq goes along as replacing, so the
  // retry lapses if another start-up begins during the delay.
  runInBackground([linkSeq, retry](NimQChatClient& self) { self.startQChat(retry + 1, linkSeq); },
                  timing_.backoffDelay(retry));
}

// ---- the QChat link's callbacks

void NimQChatClient::onQChatConnected(const WeakSession& from) {
  {
    std::lock_guard lock(stateLock_);
    if (!isCurrent(from, qchatSession_)) return;
  }
  std::vector<std::int64_t> remembered;
  {
    std::lock_guard lock(subLock_);
    // A new link has no subscriptions yet, so the active set starts empty, while
    // subscribedServerIds_ outlives the link and says what to subscribe again.
    activeSubscribedServerIds_.clear();
    remembered.assign(subscribedServerIds_.begin(), subscribedServerIds_.end());
  }
  if (!remembered.empty()) {
    // Done on a copy and in the background, so that neither subLock_ nor this callback is held up.
    // from names the link that the subscriptions are meant for.
    runInBackground([from, remembered](NimQChatClient& self) { self.resubscribe(from, remembered); });
  }
  postStatus("connected");
}

void NimQChatClient::onQChatPacket(const WeakSession& from, const Packet& packet) {
  {
    std::lock_guard lock(stateLock_);
    if (!isCurrent(from, qchatSession_)) return;
  }
  if (!packet.is(24, 11) || packet.body.empty()) return;
  NimQChatMessage message = normalizeMessage(NimProtocol::decodeProperties(packet.body));
  post([message = std::move(message)](NimQChatClientListener& listener) { listener.onQChatMessage(message); });
}

void NimQChatClient::onQChatLinkStatus(const WeakSession& from, const std::string& state,
                                       const std::optional<std::string>& detail) {
  {
    std::lock_guard lock(stateLock_);
    if (!isCurrent(from, qchatSession_)) return;
  }
  // Every state is passed on here, as this link's status is the QChat status itself.
  postStatus(state, detail);
}

// ---- texts

NimCommonlinkSession::Endpoint NimQChatClient::parseAddress(const std::string& text) {
  auto address = NimText::parseHostPort(text);
  // bootstrap reports this as a failed query, while startQChatBlocking catches it and goes on to
  // the next address.
  if (!address) throw NimException(kDomain, -11, "云信返回的连接地址无效：" + text);
  return {std::move(address->host), address->port};
}

// Reads a count, then for each text its length and its bytes. Damaged data ends the reading
// without an error, and the texts read so far are returned.
std::vector<std::string> NimQChatClient::decodeStringArray(ByteView body) {
  std::vector<std::string> texts;
  const auto count = NimProtocol::readVarint(body);
  if (!count) return texts;
  std::size_t offset = count->size;
  for (std::uint32_t i = 0; i < count->value; ++i) {
    const auto length = NimProtocol::readVarint(body, offset);
    if (!length) break;
    offset += length->size;
    // Compared with the bytes left rather than by adding to offset, so a huge length cannot
    // overflow. A length of 10 with 4 bytes left stops here.
    if (length->value > body.size() - offset) break;
    const ByteView bytes = body.subspan(offset, length->value);
    std::string text(bytes.begin(), bytes.end());
    // A text that is not valid UTF-8 keeps its place as an empty one, so the positions of the
    // others do not shift.
    texts.push_back(NimText::isValidUtf8(text) ? std::move(text) : std::string());
    offset += length->value;
  }
  return texts;
}

// Judges by the description, not the code: any marker found anywhere in it is enough. Rewording
// one of these messages where it is raised therefore changes whether the start-up is tried again.
bool NimQChatClient::isTransientNimError(const NimError& failure) {
  for (const char* marker : {"云信连接尚未就绪", "云信尚未登录完成", "连接已断开", "连接已关闭", "已断开", "超时"}) {
    if (failure.description.find(marker) != std::string::npos) return true;
  }
  return false;
}

NimException NimQChatClient::error(std::int64_t code, std::string description) const {
  return NimException(kDomain, code, std::move(description));
}

}  // namespace vesk::im
