// The client of one NetEase IM chatroom: it finds the room's link through the
// location service, enters the room over an RSA-protected handshake and an
// RC4 link, keeps the link alive, polls the online count, delivers messages
// (acknowledging them when asked), sends chat lines, fetches history and
// reconnects with back-off when told to.
//
// Threads: a serial worker queue of the client's own runs the link (location
// query, connect, reads, timers, incoming packets). sendText and fetchHistory
// run on their caller's thread and block for their write. start and stop may
// be called from any thread and never block on the link. Every listener call
// and history callback is posted to the main queue, never made under a lock.
//
// Locks: writeLock_ (one whole write at a time), then lock_ (state); a frame
// gets its serial and is encrypted under both and written under writeLock_
// alone, so the key stream follows the order on the wire.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Dispatch.h"
#include "im/NimChatroomMessage.h"
#include "im/NimProtocol.h"
#include "im/NimStopSignal.h"
#include "im/NimTcpSocket.h"
#include "im/NimTiming.h"

namespace vesk::im {

class NimChatroomClient;

// Status texts of a chatroom link.
namespace NimChatroomState {
inline constexpr std::string_view connecting = "connecting";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view reconnecting = "reconnecting";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view disconnected = "disconnected";
}  // namespace NimChatroomState

// Hears everything a client reports, on the main queue. The client holds it
// weakly; a call whose client or listener is gone by then is dropped.
class NimChatroomClientListener {
 public:
  virtual ~NimChatroomClientListener() = default;
  virtual void onChatroomStatus(NimChatroomClient& client, const std::string& state,
                                const std::optional<std::string>& detail) = 0;
  // The views last for the call only.
  virtual void onChatroomMessage(NimChatroomClient& client, const NimChatroomMessageView& message) = 0;
  virtual void onChatroomOnlineCount(NimChatroomClient& client, std::int64_t count) = 0;
  virtual void onChatroomSendResult(NimChatroomClient& client, const std::string& idClient, bool ok,
                                    const std::optional<std::string>& detail) = 0;
};

class NimChatroomClient : public std::enable_shared_from_this<NimChatroomClient> {
 public:
  struct Options {
    std::string appKey;
    std::string account;
    std::string token;
    std::string roomId;
    std::weak_ptr<NimChatroomClientListener> listener;
    std::string lbsUrl;  // the location service's chatroom endpoint ("/lbs/chat.jsp")
    bool autoReconnect = false;
    bool pollOnlineCount = false;
  };

  using BeforeWrite = std::function<void(const std::string& idClient)>;
  using HistoryCallback =
      std::function<void(bool ok, std::vector<NimChatroomMessage> messages, std::optional<std::string> error)>;

  struct LinkAddress {
    std::string host;
    int port = 0;
  };

  // A new client is stopped; the values are kept as given (the module checks them).
  static std::shared_ptr<NimChatroomClient> make(Options options);
  NimChatroomClient(const NimChatroomClient&) = delete;
  NimChatroomClient& operator=(const NimChatroomClient&) = delete;

  // Starts a worker loop unless one runs. A loop that ended by itself (no
  // auto-reconnect) leaves the client stopped, so it can be started again.
  void start();
  // Stops at once: closes the link, fails the outstanding sends and history
  // requests ("聊天室已断开") and reports "disconnected". Never waits for the
  // worker, which leaves whatever it waits for at once.
  void stop();

  // Sends a chat line (trimmed, 1 to 100 user-perceived characters) and
  // returns its client id; the outcome follows as onChatroomSendResult.
  // `beforeWrite` runs with the id under the client's locks before the frame
  // is written, so nothing can report the send before it. Throws NimException:
  // -1 "弹幕内容不能为空", -2 "弹幕最多 100 个字符", -3 "聊天室尚未连接", or the write's error.
  std::string sendText(std::string_view text, std::string_view customJson, const BeforeWrite& beforeWrite = {});

  // Asks for up to `limit` (1 to 100) messages before `anchorTime` (ms since
  // 1970; below 1 means now). The callback runs exactly once, on the main queue.
  void fetchHistory(std::int64_t limit, std::int64_t anchorTime, HistoryCallback callback);

  // The online count in a room-information body: tag 101 (1 to 10 digits,
  // blanks around allowed) at this level, else searched in the entries as
  // nested maps, at most 4 levels below the outermost.
  static std::optional<std::int64_t> extractOnlineMemberNum(NimProtocol::ByteView data, int depth = 0);

  // The first "link" address of a location reply. Throws NimException
  // ("NimChatroom", -10 or -11, "云信没有返回有效的聊天室地址").
  static LinkAddress parseLocationReply(const std::optional<NimProtocol::Bytes>& reply);

  // What to dial for `host`: the system resolver's IPv4 answer unless it is
  // empty, synthetic or bogon; else the DNS-over-HTTPS answer; else the host.
  static std::string chooseDialHost(const std::string& host,
                                    const std::function<std::string(const std::string&)>& systemIpv4,
                                    const std::function<std::optional<std::string>(std::string_view)>& realIpv4);

  // Worker loops that have not returned yet, in the whole process (for tests
  // that must not leave a worker behind).
  static std::size_t workersRunning();

 private:
  struct PendingSend {
    std::string idClient;
    std::int64_t deadlineMs = 0;
  };
  struct PendingHistory {
    std::int64_t deadlineMs = 0;
    HistoryCallback callback;
  };
  struct Link;
  struct Outstanding {
    std::map<int, PendingSend> sends;
    std::map<int, PendingHistory> histories;
  };

  explicit NimChatroomClient(Options options);

  using StopPtr = std::shared_ptr<const NimStopSignal>;

  // Worker loop and one connection attempt.
  void runLoop(std::uint64_t generation, const StopPtr& stop);
  bool waitBeforeRetry(std::uint64_t generation);
  void openConnection(std::uint64_t generation, const StopPtr& stop);
  void runLink(Link& link, const std::string& dialHost, int port, const NimProtocol::Bytes& handshake);
  void readLoop(Link& link);
  // Fails the attempt when the peer has not answered the current phase in time.
  static void checkPhaseDeadline(const Link& link);
  void closeLink(Link& link);
  LinkAddress requestAddress(const StopPtr& stop) const;
  NimProtocol::Bytes makeEnterPacket(const std::string& deviceId, int serial) const;

  // Read-loop passes.
  void serveTimers(Link& link);
  void expireOutstanding();
  void dispatch(Link& link, const NimProtocol::Packet& packet);
  void handleHandshakeReply(Link& link, const NimProtocol::Packet& packet);
  void handleEnterReply(Link& link, const NimProtocol::Packet& packet);
  void handleRoomInfo(const NimProtocol::Packet& packet);

  // Traffic handlers.
  // Decodes a message into the link's batch and acknowledges it when asked.
  void handleMessage(Link& link, const NimProtocol::Bytes& body);
  // Posts the link's batch of messages in one main-queue call (before any
  // other report, so the order stays that of the wire).
  void deliverMessages(Link& link);
  void handleSendResult(const NimProtocol::Packet& packet);
  void handleHistoryResult(const NimProtocol::Packet& packet);

  struct OutgoingFrame {
    int serial = 0;
    NimProtocol::Bytes bytes;  // encrypted
  };

  // Under lock_ (the *Locked ones).
  int takeSerialLocked();  // skips serials of outstanding sends and history requests
  bool isCurrentLocked(std::uint64_t generation) const;
  bool isCurrent(std::uint64_t generation);
  bool canWriteOnLocked(const std::shared_ptr<NimTcpSocket>& socket) const;
  // A frame with the next serial, encrypted with the link's stream; `fileLocked`
  // records it as outstanding before anything can be written.
  OutgoingFrame encryptedFrameLocked(int serviceId, int commandId, NimProtocol::ByteView body,
                                     const std::function<void(int serial)>& fileLocked = {});
  Outstanding takeOutstandingLocked();

  // Takes writeLock_ then lock_; when `socket` is still the current link's,
  // writes what `encryptLocked` builds under both. A write failure (or one
  // that does not finish within linkWriteTimeout) throws.
  void writeIfCurrent(const std::shared_ptr<NimTcpSocket>& socket,
                      const std::function<NimProtocol::Bytes()>& encryptLocked);

  // Main-queue delivery.
  void post(std::function<void(NimChatroomClientListener&, NimChatroomClient&)> call);
  void postStatus(std::string_view state, std::optional<std::string> detail = std::nullopt);
  void postSendResult(std::string idClient, bool ok, std::optional<std::string> detail);
  static void postHistory(HistoryCallback callback, bool ok, std::vector<NimChatroomMessage> messages,
                          std::optional<std::string> error);
  void failOutstanding(Outstanding outstanding, const std::string& sendDetail, const std::string& historyDetail);

  const std::string appKey_;
  const std::string account_;
  const std::string token_;
  const std::string roomId_;
  const std::weak_ptr<NimChatroomClientListener> listener_;
  const std::string lbsUrl_;
  const bool autoReconnect_;
  const bool pollOnlineCount_;
  const NimTiming timing_;

  std::mutex lock_;
  std::mutex writeLock_;
  std::condition_variable wake_;  // ends a back-off wait when the loop stops being current
  bool stopped_ = true;
  std::shared_ptr<NimStopSignal> stop_;  // of the current worker loop; raised by stop
  bool connected_ = false;
  int serial_ = 1;
  int reconnectAttempt_ = 0;
  std::uint64_t workerGeneration_ = 0;
  std::shared_ptr<NimTcpSocket> socket_;
  std::optional<NimProtocol::Rc4Stream> encryptor_;
  Outstanding outstanding_;
  dispatch::QueuePtr workerQueue_;
};

}  // namespace vesk::im
