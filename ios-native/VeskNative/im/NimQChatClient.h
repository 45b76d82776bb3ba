// The client for the QChat servers of member rooms. It runs two common link
// sessions: the NIM link (address from the location service, login inside
// the handshake), and the QChat link, whose addresses it asks for over the
// logged-in NIM link (24/1) and which logs in to QChat (24/2). It turns both
// links' statuses into listener calls, delivers the NIM link's custom
// notifications (7/3) and the QChat link's messages (24/11), subscribes
// servers (25/7, again after every QChat login), sends messages (24/10) and
// reads the online members of voice channels (25/4).
//
// One client serves one connection: connect once, destroy once. Every
// listener call arrives on the main queue. Errors are NimException of the
// domain "NimQChat", or the link session's own, passed through.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "im/NimCommonlinkSession.h"
#include "im/NimError.h"
#include "im/NimProtocol.h"
#include "im/NimStopSignal.h"
#include "im/NimTiming.h"

namespace vesk::im {

struct NimCustomNotification {
  std::int64_t type = 0;
  std::string fromAccount;
  std::string toAccount;
  std::string content;
  std::string idServer;
};

struct NimQChatMessage {
  std::string serverId;
  std::string channelId;
  std::string fromAccount;
  std::int64_t fromClientType = 0;
  std::string fromNick;
  std::int64_t time = 0;
  std::int64_t type = 0;
  std::string body;
  std::string attachment;
  std::string ext;
  std::string msgIdClient;
  std::string msgIdServer;
};

struct NimQChatRtcOnlineMember {
  std::string serverId;
  std::string accid;
  std::string nick;
  std::string avatar;
  std::string custom;
  std::int64_t type = 0;
  std::int64_t joinTime = 0;
  bool valid = true;
};

// Held weakly by the client; every call arrives on the main queue. States:
// "connecting", "connected", "error" (with the failure as detail),
// "reconnecting", "disconnected".
class NimQChatClientListener {
 public:
  virtual ~NimQChatClientListener() = default;
  virtual void onQChatStatus(const std::string& state, const std::optional<std::string>& detail) = 0;
  virtual void onQChatNimStatus(const std::string& state, const std::optional<std::string>& detail) = 0;
  virtual void onQChatCustomNotification(const NimCustomNotification& notification) = 0;
  virtual void onQChatMessage(const NimQChatMessage& message) = 0;
};

class NimQChatClient : public std::enable_shared_from_this<NimQChatClient> {
 public:
  static constexpr const char* kDomain = "NimQChat";

  // Credentials are used exactly as given. `lbsUrl` is the location query's
  // URL without a query string.
  static std::shared_ptr<NimQChatClient> make(std::string appKey, std::string account, std::string token,
                                              std::weak_ptr<NimQChatClientListener> listener, std::string lbsUrl);

  NimQChatClient(const NimQChatClient&) = delete;
  NimQChatClient& operator=(const NimQChatClient&) = delete;

  // Starts the location query and the NIM link; returns at once. Acts once.
  void connect();
  // Stops both links and fails their blocked requests with "云信连接已关闭".
  // A client that had been connected then reports NIM and QChat
  // "disconnected", once, bypassing the drop of later reports.
  void destroy();

  // The blocking operations below must not run on the main queue.

  // Remembers the valid ids (trimmed decimal, above 0, first occurrence) and
  // subscribes those not yet accepted on the current QChat link, in batches
  // of ten. Answers whether any batch or id was accepted (or, when nothing
  // was left to send, whether the link is up). Never throws.
  bool subscribeServers(const std::vector<std::string>& serverIds);
  // A text message (no attachment) or a custom one; answers its client id.
  std::string sendMessage(const std::string& serverId, const std::string& channelId, const std::string& text,
                          const std::string& extJson, const std::optional<std::string>& attachment);
  std::vector<NimQChatRtcOnlineMember> getRTCChannelOnlineMembers(const std::string& serverId,
                                                                   const std::string& channelId);

  bool isNimConnected() const;
  bool isQChatConnected() const;

  // Location queries, QChat start-ups and re-subscriptions that have not
  // ended yet, in the whole process (for tests that must not leave one behind).
  static std::size_t backgroundTasksRunning();

 private:
  // Runs `task` on the global utility queue, after `delay`, unless the client is gone by then.
  void runInBackground(std::function<void(NimQChatClient&)> task, dispatch::Duration delay = {});

  using Session = NimCommonlinkSession;
  using SessionPtr = std::shared_ptr<NimCommonlinkSession>;
  using WeakSession = std::weak_ptr<NimCommonlinkSession>;
  // Lets a session's callbacks tell whether they come from the current session.
  struct SessionBox {
    WeakSession session;
  };

  NimQChatClient(std::string appKey, std::string account, std::string token,
                 std::weak_ptr<NimQChatClientListener> listener, std::string lbsUrl);

  // ---- links
  // Which client steps a session's callbacks run; each first checks that the
  // calling session is the client's current one of its kind.
  struct LinkHandlers {
    void (NimQChatClient::*connected)(const WeakSession& from);
    void (NimQChatClient::*packet)(const WeakSession& from, const NimProtocol::Packet& packet);
    void (NimQChatClient::*status)(const WeakSession& from, const std::string& state,
                                   const std::optional<std::string>& detail);
  };

  void post(std::function<void(NimQChatClientListener&)> call);
  void postStatus(std::string state, std::optional<std::string> detail = std::nullopt);
  void postNimStatus(std::string state, std::optional<std::string> detail = std::nullopt);
  void bootstrap();
  Session::Endpoint requestNimAddress() const;
  NimProtocol::Bytes makeNimLoginPacket() const;
  NimProtocol::Bytes makeQChatLoginPacket() const;
  SessionPtr makeSession(const std::string& tag, NimProtocol::Bytes loginPacket, int loginServiceId,
                         std::vector<Session::Endpoint> endpoints, bool embedLogin, const LinkHandlers& handlers);
  // Stores `session` as the current one of its kind unless the client stopped
  // (or `stillCurrent` fails), destroys the one it replaces and connects it.
  void install(SessionPtr session, SessionPtr NimQChatClient::*field, const std::function<bool()>& stillCurrent);
  void onNimConnected(const WeakSession& from);
  void onNimPacket(const WeakSession& from, const NimProtocol::Packet& packet);
  void handleNimPacket(const NimProtocol::Packet& packet);
  void onNimStatus(const WeakSession& from, const std::string& state, const std::optional<std::string>& detail);
  void onQChatConnected(const WeakSession& from);
  void onQChatPacket(const WeakSession& from, const NimProtocol::Packet& packet);
  void onQChatLinkStatus(const WeakSession& from, const std::string& state,
                         const std::optional<std::string>& detail);
  bool isCurrent(const WeakSession& from, const SessionPtr& current) const;  // under stateLock_
  // A new start-up unless the client stopped or, with `replacing`, another
  // start-up began since that one; `retry` counts the client's own restarts.
  void startQChat(int retry, std::optional<std::int64_t> replacing = std::nullopt);
  void startQChatBlocking(std::int64_t linkSeq, int retry);
  bool isStartupCurrent(std::int64_t linkSeq) const;
  bool isRunningLocked() const { return !stopped_ && !destroyed_; }
  SessionPtr currentNimSession() const;
  // The NIM session once it is logged in, or after qchatNimLoginWait; wakes
  // on the login and when the start-up stops being current.
  SessionPtr waitForNimLogin(std::int64_t linkSeq) const;
  // Waits `delay` unless the start-up stops being current first; answers
  // whether it is still current.
  bool pauseStartup(std::int64_t linkSeq, NimTiming::Ms delay) const;
  bool isStartupCurrentLocked(std::int64_t linkSeq) const { return isRunningLocked() && qchatLinkSeq_ == linkSeq; }
  // Wakes start-ups waiting on stateChanged_.
  void notifyStartups();
  void failStartup(std::int64_t linkSeq, int retry, const NimError& failure);
  void retryStartupLater(std::int64_t linkSeq, int retry);

  // ---- operations
  SessionPtr requireQChatSession() const;
  bool sendSubscribe(const SessionPtr& session, const std::vector<std::int64_t>& serverIds);
  int sendSubscribePacket(const SessionPtr& session, const std::vector<std::int64_t>& serverIds) const;
  void applySubscribeResult(const std::vector<std::int64_t>& serverIds, int result, bool& accepted);
  bool isRunningWith(const SessionPtr& session) const;
  void resubscribe(const WeakSession& from, const std::vector<std::int64_t>& serverIds);
  static NimQChatMessage normalizeMessage(const NimProtocol::PropertyMap& properties);

  // ---- texts
  static Session::Endpoint parseAddress(const std::string& text);
  static std::vector<std::string> decodeStringArray(NimProtocol::ByteView body);
  static bool isTransientNimError(const NimError& error);
  NimException error(std::int64_t code, std::string description) const;

  const std::string appKey_;
  const std::string account_;
  const std::string token_;
  const std::weak_ptr<NimQChatClientListener> listener_;
  const std::string lbsUrl_;
  mutable std::mutex stateLock_;  // stopped_, destroyed_, the two sessions, qchatLinkSeq_
  // The NIM login, a new start-up or destroy: what a waiting start-up looks for.
  mutable std::condition_variable stateChanged_;
  // Raised by destroy: ends the location query at once.
  const std::shared_ptr<NimStopSignal> stop_ = std::make_shared<NimStopSignal>();
  mutable std::mutex subLock_;    // the two id sets; never held with stateLock_
  std::set<std::int64_t> subscribedServerIds_;
  std::set<std::int64_t> activeSubscribedServerIds_;
  const std::string deviceId_;
  SessionPtr nimSession_;
  SessionPtr qchatSession_;
  std::int64_t qchatLinkSeq_ = 0;
  bool stopped_ = true;
  bool destroyed_ = false;
  const NimTiming timing_;
};

}  // namespace vesk::im
