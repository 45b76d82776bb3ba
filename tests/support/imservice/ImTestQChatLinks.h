// The NIM and QChat links of the IM test service, for the QChat client.
//
// NIM link: the location service's "/lbs/conf.jsp" answers the NIM link's
// address; the link takes the handshake with the embedded login (2/2 serial
// 1), answers the login's RC4 copy (and, when told, the embedded copy too),
// answers the QChat address request (24/1) with a string array, and pushes
// custom notifications (7/3) after the login or on demand.
//
// QChat link: the handshake carries no inner frame; it answers the login
// (24/2), subscribe (25/7; per server id when scripted, so that a batch can
// be refused with 414 and then its single ids answered one by one), send
// (24/10) and the voice-channel members (25/4), and pushes messages (24/11)
// after the login or on demand.
//
// Scripts apply to every connection or to one connection (by accept index).
// The connection's fault operations (finish, reset, closeAfter, stopReading,
// sendBytes) and the Reply's delivery, result, serial, copies and silence are
// at the test's hand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "imservice/ImTestHttpServer.h"
#include "imservice/ImTestLinkServer.h"

namespace vesk::imtest {

inline constexpr const char* kNimLbsPath = "/lbs/conf.jsp";

namespace nim {
inline constexpr int kLinkService = 1;  // 1/1 handshake, 1/2 heartbeat
inline constexpr int kHeartbeat = 2;
inline constexpr int kLoginService = 2;
inline constexpr int kLogin = 2;
inline constexpr int kQChatService = 24;
inline constexpr int kQChatAddress = 1;
inline constexpr int kNotificationService = 7;
inline constexpr int kNotification = 3;
}  // namespace nim

namespace qchat {
inline constexpr int kService = 24;
inline constexpr int kLogin = 2;
inline constexpr int kSend = 10;
inline constexpr int kMessage = 11;
inline constexpr int kServerService = 25;
inline constexpr int kSubscribe = 7;
inline constexpr int kRtcMembers = 4;
}  // namespace qchat

struct NimScript {
  ScriptedLink::Reply handshake;
  bool finishAfterHandshake = false;               // FIN right after the handshake reply (if any)
  ScriptedLink::Reply login;                       // 2/2, to the RC4 copy
  std::optional<ScriptedLink::Reply> embeddedLogin;  // also answer the copy inside the handshake
  ScriptedLink::Reply qchatAddress;                // 24/1; an empty body means stringArray(qchatAddresses)
  std::vector<std::string> qchatAddresses;
  ScriptedLink::Reply heartbeat{.send = false};
  std::vector<Map> notificationsAfterLogin;        // 7/3 pushes after a 200 login reply
};

struct QChatScript {
  ScriptedLink::Reply handshake;
  bool finishAfterHandshake = false;
  ScriptedLink::Reply login;       // 24/2
  ScriptedLink::Reply subscribe;   // 25/7; its result unless subscribeResults decide
  // Per server id: a request is refused (414) when one of its ids is, else it
  // gets the first scripted result of its ids, else subscribe.result.
  std::map<std::int64_t, int> subscribeResults;
  ScriptedLink::Reply send;        // 24/10
  ScriptedLink::Reply rtcMembers;  // 25/4; an empty body means the list of members
  std::vector<Map> members;
  ScriptedLink::Reply heartbeat{.send = false};
  std::vector<Map> messagesAfterLogin;  // 24/11 pushes after a 200 login reply
};

// The QChat address reply's body: a varint count (default: the texts'
// count), then each text as varint length and bytes.
Bytes stringArray(const std::vector<std::string>& texts, std::optional<std::uint64_t> count = std::nullopt);
// The 25/7 request body: u32 1, varint n, n signed 64-bit ids (little-endian).
Bytes subscribeBody(const std::vector<std::int64_t>& serverIds);
std::optional<std::vector<std::int64_t>> subscribeIds(ByteView body);
// The server ids of every 25/7 request of a connection, in order.
std::vector<std::vector<std::int64_t>> subscribeRequests(const LinkConnection& connection);

// A custom notification map: 1 type, 2 toAccount, 3 fromAccount, 5 content, 6 idServer.
Map customNotification(const std::string& type, const std::string& content);
// A message map of the 24/11 push (1 serverId ... 14 msgIdServer).
Map qchatMessage(const std::string& serverId, const std::string& channelId, const std::string& body,
                 const std::string& type = "0");

template <class Script>
class ScriptsByConnection : public LinkScript {
 public:
  // Changes the script of every connection that has none of its own.
  void update(const std::function<void(Script&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(common_);
  }
  // Gives connection `index` (accept order, from 0) a script of its own.
  void updateConnection(int index, const std::function<void(Script&)>& edit) {
    std::lock_guard lock(mutex_);
    auto [own, added] = own_.try_emplace(index, common_);
    edit(own->second);
  }
  // Indexes of the connections whose login got a 200 reply, in that order.
  std::vector<int> loggedIn() const {
    std::lock_guard lock(mutex_);
    return loggedIn_;
  }
  bool waitForLoggedIn(std::size_t count, Millis timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return loggedIn_.size() >= count; });
  }

 protected:
  Script scriptFor(const LinkConnection& connection) const {
    std::lock_guard lock(mutex_);
    auto own = own_.find(connection.index());
    return own == own_.end() ? common_ : own->second;
  }
  void answerHandshake(LinkConnection& connection, const Script& script) {
    ScriptedLink::answer(connection, Frame{nim::kLinkService, 1, 0, 0, 200, {}}, script.handshake);
    if (script.finishAfterHandshake) connection.finish();
  }
  // Answers a login; after a 200 reply notes the connection and sends `pushes`.
  void answerLogin(LinkConnection& connection, const Frame& request, const ScriptedLink::Reply& reply,
                   const std::vector<ServerFrame>& pushes) {
    ScriptedLink::answer(connection, request, reply);
    if (!reply.send || reply.result != 200) return;
    {
      std::lock_guard lock(mutex_);
      loggedIn_.push_back(connection.index());
    }
    changed_.notify_all();
    for (const ServerFrame& push : pushes) connection.send(push, reply.delivery);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Script common_;
  std::map<int, Script> own_;
  std::vector<int> loggedIn_;
};

class NimLink : public ScriptsByConnection<NimScript> {
 public:
  void onHandshake(LinkConnection& connection, const Handshake& handshake) override;
  void onFrame(LinkConnection& connection, const RecordedFrame& frame) override;

 private:
  void answerNimLogin(LinkConnection& connection, const Frame& request, const ScriptedLink::Reply& reply,
                      const NimScript& script);
};

class QChatLink : public ScriptsByConnection<QChatScript> {
 public:
  void onHandshake(LinkConnection& connection, const Handshake& handshake) override;
  void onFrame(LinkConnection& connection, const RecordedFrame& frame) override;

 private:
  static int subscribeResult(const QChatScript& script, ByteView body);
};

// The location service, the NIM link and the QChat link together. The
// location service answers {"common":{"link":["127.0.0.1:<NIM port>"]}} and
// the NIM link gives the QChat link's address, unless told otherwise.
class QChatService {
 public:
  QChatService();
  QChatService(const QChatService&) = delete;
  QChatService& operator=(const QChatService&) = delete;

  HttpServer& http() { return http_; }
  NimLink& nim() { return *nim_; }
  QChatLink& qchat() { return *qchat_; }
  LinkServer& nimLinks() { return *nimLinks_; }
  LinkServer& qchatLinks() { return *qchatLinks_; }
  // The value for the setting "lbs_base_url".
  std::string baseUrl() const { return http_.baseUrl(); }
  // The location reply that names `address`.
  static std::string locationReply(const std::string& address);
  // The nth connection (from 0) that logged in on that link.
  std::shared_ptr<LinkConnection> waitForNimLogin(std::size_t nth, Millis timeout = Millis(10000));
  std::shared_ptr<LinkConnection> waitForQChatLogin(std::size_t nth, Millis timeout = Millis(10000));

 private:
  HttpServer http_;
  std::shared_ptr<NimLink> nim_;
  std::shared_ptr<QChatLink> qchat_;
  std::unique_ptr<LinkServer> nimLinks_;
  std::unique_ptr<LinkServer> qchatLinks_;
};

}  // namespace vesk::imtest
