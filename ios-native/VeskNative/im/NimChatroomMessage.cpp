#include "im/NimChatroomMessage.h"

#include "im/NimJsonSyntax.h"
#include "im/NimText.h"

namespace vesk::im {
namespace {

// A blank text is no object or array either.
std::string jsonOrEmptyObject(const std::string& custom) {
  return NimJsonSyntax::isObjectOrArray(custom) ? custom : "{}";
}

constexpr std::uint32_t kAckRequestTag = 38;

// The texts of a message map that make the record.
struct MessageTexts {
  std::string uuid, type, plainText, otherText, custom, nick, avatar, time, account, ackRequest;

  std::string* field(std::uint32_t tag) {
    switch (tag) {
      case 1: return &uuid;
      case 2: return &type;
      case 3: return &plainText;
      case 4: return &custom;
      case 7: return &nick;
      case 8: return &avatar;
      case 13: return &otherText;
      case 20: return &time;
      case 21: return &account;
      case kAckRequestTag: return &ackRequest;
      default: return nullptr;
    }
  }

  NimChatroomMessage record() && {
    NimChatroomMessage message;
    message.uuid = std::move(uuid);
    message.msgType = NimText::parseDecimalInt64(type).value_or(-1);
    message.text = std::move(message.msgType == 0 ? plainText : otherText);
    message.fromNick = std::move(nick);
    message.fromAvatar = std::move(avatar);
    message.fromAccount = std::move(account);
    message.time = NimText::parseDecimalInt64(time).value_or(0);
    message.extJson = jsonOrEmptyObject(custom);
    message.customRaw = std::move(custom);
    return message;
  }
};

}  // namespace

NimChatroomMessage decodeChatroomMessage(const NimProtocol::PropertyMap& map) {
  MessageTexts texts;
  for (const auto& [tag, value] : map) {
    if (std::string* field = texts.field(tag)) *field = value;
  }
  return std::move(texts).record();
}

NimChatroomMessage decodeChatroomMessage(NimProtocol::ByteView body, bool& ackRequested) {
  MessageTexts texts;
  NimProtocol::forEachProperty(body, [&](std::uint32_t tag, NimProtocol::ByteView value) {
    if (std::string* field = texts.field(tag)) *field = NimProtocol::propertyText(value);  // a later duplicate wins
  });
  ackRequested = texts.ackRequest == "1";
  return std::move(texts).record();
}

}  // namespace vesk::im
