// The chatroom link of the IM test service: the location service's chatroom
// endpoint and a link server that takes the handshake with its embedded enter
// request, answers the enter request's RC4 copy, heartbeats, room-information
// polls, sends and history requests, records acknowledgements (every frame is
// recorded by the connection), and pushes messages after entry or on demand:
// plain, compressed or wrapped. What it answers is scripted per room (tag 5
// of the enter request) or for every room; the connection's own fault
// operations (finish, reset, closeAfter, stopReading, sendBytes) stay at the
// test's hand.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imservice/ImTestHttpServer.h"
#include "imservice/ImTestLinkServer.h"

namespace vesk::imtest {

inline constexpr const char* kChatroomLbsPath = "/lbs/chat.jsp";

// Frames of the chatroom link (service 13 unless noted).
namespace chatroom {
inline constexpr int kRoomService = 13;
inline constexpr int kEnter = 2;
inline constexpr int kSend = 6;
inline constexpr int kMessage = 7;
inline constexpr int kHistory = 9;
inline constexpr int kRoomInfo = 13;
inline constexpr int kAck = 35;
inline constexpr int kLinkService = 1;
inline constexpr int kHeartbeat = 2;
}  // namespace chatroom

// What the link answers in one room.
struct ChatroomScript {
  ScriptedLink::Reply handshake;     // 1/1, serial 0
  ScriptedLink::Reply enter;         // 13/2 to the RC4 copy of the enter request
  bool answerEmbeddedEnter = false;  // also answer the copy inside the handshake
  ScriptedLink::Reply heartbeat{.send = false};
  ScriptedLink::Reply send;     // 13/6; an empty body means {1: the request's client id}
  ScriptedLink::Reply history;  // 13/9; an empty body means the list of historyMessages
  std::vector<Map> historyMessages;
  ScriptedLink::Reply roomInfo;  // 13/13; an empty body means {101: onlineCount}
  std::string onlineCount = "1234";
  std::vector<Map> pushesAfterEntry;  // 13/7 pushes right after a 200 enter reply
};

// A 13/7 message map: 1 uuid, 2 type "0", 3 text, 4 custom, 7 nick, 8 avatar,
// 20 time, 21 account; `ack` adds 38 "1".
Map chatMessage(const std::string& uuid, const std::string& text, bool ack = false);

enum class PushShape { plain, compressed, wrapped, wrappedCompressed };
ServerFrame messagePush(const Map& message, PushShape shape = PushShape::plain);

class ChatroomLink : public LinkScript {
 public:
  // Changes the script of every room that has none of its own.
  void update(const std::function<void(ChatroomScript&)>& edit);
  // Gives `roomId` a script of its own (starting from the common one) and changes it.
  void updateRoom(const std::string& roomId, const std::function<void(ChatroomScript&)>& edit);

  // The room a connection asked for (tag 5 of its handshake's enter request).
  std::string roomOf(const LinkConnection& connection) const;
  // Indexes of the connections whose enter request got a 200 reply, in that order.
  std::vector<int> entered() const;
  bool waitForEntered(std::size_t count, Millis timeout) const;
  // The latest entered connection of `roomId`.
  std::optional<int> waitForRoomEntry(const std::string& roomId, Millis timeout) const;

  void onHandshake(LinkConnection& connection, const Handshake& handshake) override;
  void onFrame(LinkConnection& connection, const RecordedFrame& frame) override;

 private:
  ChatroomScript scriptFor(const LinkConnection& connection) const;
  void answerEnter(LinkConnection& connection, const Frame& request, const ChatroomScript& script);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ChatroomScript common_;
  std::map<std::string, ChatroomScript> rooms_;
  std::map<int, std::string> roomOfConnection_;
  std::vector<int> entered_;
};

// The location reply that sends clients to `links`: {"link":["127.0.0.1:<port>"]}.
std::string chatroomLocationReply(const LinkServer& links);

// The location service and the chatroom link together. The location service
// answers {"link":["127.0.0.1:<link port>"]} unless told otherwise.
class ChatroomService {
 public:
  ChatroomService();
  ChatroomService(const ChatroomService&) = delete;
  ChatroomService& operator=(const ChatroomService&) = delete;

  HttpServer& http() { return http_; }
  LinkServer& links() { return *links_; }
  ChatroomLink& script() { return *script_; }
  // The value for the setting "lbs_base_url".
  std::string baseUrl() const { return http_.baseUrl(); }
  std::string locationReply() const;
  // The nth connection (from 0) that entered its room.
  std::shared_ptr<LinkConnection> waitForEntered(std::size_t nth, Millis timeout = Millis(10000));
  // The latest connection that entered `roomId`.
  std::shared_ptr<LinkConnection> waitForEnteredRoom(const std::string& roomId, Millis timeout = Millis(10000));

 private:
  HttpServer http_;
  std::shared_ptr<ChatroomLink> script_;
  std::unique_ptr<LinkServer> links_;
};

}  // namespace vesk::imtest
