// The member-room side of the development service: "/lbs/conf.jsp" on the
// location service, a NIM link that lets anyone log in, gives the QChat
// link's address and pushes a custom notification after the login, and a
// QChat link that lets anyone log in, pushes a room message after the login
// and answers subscriptions, sends and voice-channel members.
#include <string>

#include "DevService.h"
#include "imservice/ImTestQChatLinks.h"

namespace vesk::devservice {
namespace {

using imtest::Map;

// Two link servers and one HTTP reply form a chain that a client walks: the reply at kNimLbsPath
// carries the NIM link's address, the NIM script carries the QChat link's address, and the QChat
// script holds the room's message and members. The two link subclasses add only log lines; the
// protocol work stays in their base classes, which run first. QChatSide owns both links and both
// servers and fills the scripts while it is constructed.
constexpr std::uint32_t kNimLoginAccountTag = 19;
constexpr std::uint32_t kQChatLoginAccountTag = 2;

// The index tells connections of one kind apart in the log: kind "NIM" and index 0 give "qchat:
// NIM link 0".
std::string linkName(const char* kind, const imtest::LinkConnection& connection) {
  return std::string("qchat: ") + kind + " link " + std::to_string(connection.index());
}

// The separator depends on the text so far, so 77 and 78 give "77, 78" and an empty list gives an
// empty string.
std::string idsText(const std::vector<std::int64_t>& ids) {
  std::string text;
  for (std::int64_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
  return text;
}

// The NIM link, telling what its clients do (never their token or app key).
class TellingNimLink : public imtest::NimLink {
 public:
  explicit TellingNimLink(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

  void onHandshake(imtest::LinkConnection& connection, const imtest::Handshake& handshake) override {
    // The base class handles the handshake before anything is told, so the early return below
    // skips only a log line.
    NimLink::onHandshake(connection, handshake);
    // The inner frame is checked too, because its body is dereferenced further down.
    if (!handshake.ok() || !handshake.inner) {
      log_(linkName("NIM", connection) + ": a bad handshake: " + handshake.problem);
      return;
    }
    // A body that does not decode becomes an empty map, and the account is then told as "?".
    const Map login = imtest::decodeMap(handshake.inner->body).value_or(Map{});
    auto account = login.find(kNimLoginAccountTag);
    log_(linkName("NIM", connection) + " logs in as " + (account == login.end() ? "?" : account->second));
  }

  void onFrame(imtest::LinkConnection& connection, const imtest::RecordedFrame& recorded) override {
    NimLink::onFrame(connection, recorded);
    if (recorded.frame.serviceId == imtest::nim::kQChatService && recorded.frame.commandId == imtest::nim::kQChatAddress) {
      log_(linkName("NIM", connection) + " asks for the QChat address");
    }
  }

 private:
  std::function<void(const std::string&)> log_;
};

class TellingQChatLink : public imtest::QChatLink {
 public:
  explicit TellingQChatLink(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

  void onFrame(imtest::LinkConnection& connection, const imtest::RecordedFrame& recorded) override {
    QChatLink::onFrame(connection, recorded);
    const imtest::Frame& frame = recorded.frame;
    const std::string link = linkName("QChat", connection);
    const Map map = recorded.map().value_or(Map{});
    // An absent tag reads as an empty string, so a frame whose map does not decode is still told,
    // with blanks for its values.
    auto field = [&](std::uint32_t tag) {
      auto found = map.find(tag);
      return found == map.end() ? std::string() : found->second;
    };
    if (frame.serviceId == imtest::qchat::kService && frame.commandId == imtest::qchat::kLogin) {
      log_(link + " logs in as " + field(kQChatLoginAccountTag));
    } else if (frame.serviceId == imtest::qchat::kService && frame.commandId == imtest::qchat::kSend) {
      // Field 9 chooses the text: "100" tells field 11, and any other value, or none, tells field
      // 10. With 1 = "880001", 2 = "77", 9 = "0" and 10 = "hi" the line ends in "sends to
      // 880001/77: hi".
      log_(link + " sends to " + field(1) + "/" + field(2) + ": " + (field(9) == "100" ? field(11) : field(10)));
    } else if (frame.serviceId == imtest::qchat::kServerService && frame.commandId == imtest::qchat::kSubscribe) {
      // The ids come from the raw body, not from the map above; a body that does not parse gives
      // an empty list.
      log_(link + " subscribes servers " + idsText(imtest::subscribeIds(frame.body).value_or(std::vector<std::int64_t>{})));
    } else if (frame.serviceId == imtest::qchat::kServerService && frame.commandId == imtest::qchat::kRtcMembers) {
      log_(link + " asks for the members of voice channel " + field(1) + "/" + field(2));
    }
  }

 private:
  std::function<void(const std::string&)> log_;
};

class QChatSide : public DevSide {
 public:
  // Both factories ignore their argument and return the one shared link, so all connections of a
  // kind share its script. Each captures its own shared pointer, which keeps the link alive as
  // long as the factory.
  explicit QChatSide(DevContext& context)
      : nim_(std::make_shared<TellingNimLink>(context.log)),
        qchat_(std::make_shared<TellingQChatLink>(context.log)),
        nimLinks_([nim = nim_](int) { return nim; }),
        qchatLinks_([qchat = qchat_](int) { return qchat; }) {
    // The QChat server already exists here, so its address can go into the NIM script.
    nim_->update([&](imtest::NimScript& script) {
      script.qchatAddresses = {qchatLinks_.address()};
      script.notificationsAfterLogin = {
          {{1, "100"}, {2, "demo-fan"}, {3, "idol_7"}, {5, R"({"kind":"live","text":"小偶像开播啦"})"}, {6, "700001"}},
      };
    });
    // The message keeps its text in field 10 with "0" in field 9, the same pairing the send log
    // reads. It shares "880001" in field 1 with both members and "idol_7" in field 3 with the
    // first, so change these values together.
    qchat_->update([](imtest::QChatScript& script) {
      script.messagesAfterLogin = {
          {{1, "880001"}, {2, "77"}, {3, "idol_7"}, {4, "16"}, {6, "小偶像"}, {7, "1700000005000"}, {9, "0"},
           {10, "欢迎来到成员房间！"}, {12, "{}"}, {13, "d0000000000000000000000000000001"}, {14, "990001"}},
      };
      script.members = {
          {{1, "880001"}, {3, "idol_7"}, {4, "小偶像"}, {7, "1"}, {8, "1700000000000"}, {10, "1"}},
          {{1, "880001"}, {3, "fan_a"}, {4, "fan_a"}, {7, "0"}, {8, "1700000001000"}, {10, "1"}},
      };
    });
    // Set after both scripts are filled, so a client that learns the NIM address from this reply
    // meets complete scripts.
    context.http.setReply(imtest::kNimLbsPath,
                          imtest::HttpReply::ok(imtest::QChatService::locationReply(nimLinks_.address())));
    context.log("qchat: NIM link on " + nimLinks_.address() + ", QChat link on " + qchatLinks_.address());
  }

 private:
  // The links are declared before the servers because the servers' factories copy these pointers
  // during construction. Destruction runs the other way, servers first.
  std::shared_ptr<TellingNimLink> nim_;
  std::shared_ptr<TellingQChatLink> qchat_;
  imtest::LinkServer nimLinks_;
  imtest::LinkServer qchatLinks_;
};

// This hands over a name and a factory; the servers start only when serve() calls the factory with
// its context.
const SideRegistration kQChatSide{"qchat", [](DevContext& context) { return std::make_unique<QChatSide>(context); }};

}  // namespace
}  // namespace vesk::devservice
