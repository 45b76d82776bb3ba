// The chatroom side of the development service: "/lbs/chat.jsp" on the
// location service and a chatroom link that lets anyone in, pushes a few
// messages after entry, answers sends, history and online-count polls.
#include "DevService.h"
#include "imservice/ImTestChatroomLink.h"

namespace vesk::devservice {
namespace {

using imtest::Map;
namespace room = imtest::chatroom;

// Field 21 is derived from the uuid by a prefix, so "old-1" gives "dev-old-1"; distinct uuids keep
// both fields distinct.
Map message(const std::string& uuid, const std::string& nick, const std::string& text, const std::string& time) {
  return Map{{1, uuid}, {2, "0"}, {3, text}, {4, "{}"}, {7, nick}, {8, ""}, {20, time}, {21, "dev-" + uuid}};
}

// The chatroom link, telling what its clients do (never their token or app key).
class TellingChatroomLink : public imtest::ChatroomLink {
 public:
  explicit TellingChatroomLink(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

  // The base class handles the handshake first; this override only adds the log line.
  void onHandshake(imtest::LinkConnection& connection, const imtest::Handshake& handshake) override {
    ChatroomLink::onHandshake(connection, handshake);
    log_(handshake.ok()
             ? "chatroom: link " + std::to_string(connection.index()) + " asks for room " + roomOf(connection)
             : "chatroom: a bad handshake: " + handshake.problem);
  }

  void onFrame(imtest::LinkConnection& connection, const imtest::RecordedFrame& recorded) override {
    ChatroomLink::onFrame(connection, recorded);
    const imtest::Frame& frame = recorded.frame;
    // Command ids are compared only within the room service, as the same number under another
    // service may mean something else.
    if (frame.serviceId != room::kRoomService) return;
    const std::string link = "chatroom: link " + std::to_string(connection.index());
    if (frame.commandId == room::kEnter) log_(link + " entered room " + roomOf(connection));
    // Falls back to an empty map when the frame yields none. Key 3 is where message() puts its
    // text.
    if (frame.commandId == room::kSend) log_(link + " says: " + recorded.map().value_or(Map{})[3]);
    if (frame.commandId == room::kHistory) log_(link + " asks for history");
  }

 private:
  std::function<void(const std::string&)> log_;
};

// One script object serves every link: the server's factory ignores its argument and returns the
// same shared pointer each time.
class ChatroomSide : public DevSide {
 public:
  explicit ChatroomSide(DevContext& context)
      : script_(std::make_shared<TellingChatroomLink>(context.log)),
        links_([script = script_](int) { return script; }) {
    // The script is filled before the location reply below hands out the link's address.
    script_->update([](imtest::ChatroomScript& script) {
      script.onlineCount = "42";
      script.pushesAfterEntry = {
          message("dev-1", "主播小助手", "欢迎来到直播间！", "1700000001000"),
          message("dev-2", "fan_a", "晚上好～", "1700000002000"),
          message("dev-3", "fan_b", "今天唱什么歌？", "1700000003000"),
      };
      script.historyMessages = {
          message("old-1", "fan_c", "开播啦", "1699999990000"),
          message("old-2", "fan_d", "来了来了", "1699999995000"),
      };
    });
    context.http.setReply(imtest::kChatroomLbsPath, imtest::HttpReply::ok(imtest::chatroomLocationReply(links_)));
    context.log("chatroom link on " + links_.address());
  }

 private:
  // Must stay declared before links_: members are initialised in this order, and the factory given
  // to links_ copies script_.
  std::shared_ptr<TellingChatroomLink> script_;
  imtest::LinkServer links_;
};

// Constructing this object at static initialisation is what adds the side to the registry.
const SideRegistration kChatroomSide{"chatroom",
                                     [](DevContext& context) { return std::make_unique<ChatroomSide>(context); }};

}  // namespace
}  // namespace vesk::devservice
