/*
 * Turns the numbered text properties of a chatroom message into a record, either as one owning
 * message or as an entry in a batch. Both routes first collect views of the wanted properties,
 * then apply the same rules for defaults and for choosing the text. The batch appends its texts to
 * one shared buffer and keeps spans into it, from which views are rebuilt on access.
 */
#include "im/NimChatroomMessage.h"

#include "im/NimJsonSyntax.h"
#include "im/NimText.h"

namespace vesk::im {
namespace {

constexpr std::string_view kEmptyObject = "{}";
constexpr std::uint32_t kAckRequestTag = 38;

// The texts of a message map that make the record.
struct MessageTexts {
  // Views only, so the map or body they point into must outlive this struct; a tag that never
  // arrives leaves its text empty.
  std::string_view uuid, type, plainText, otherText, custom, nick, avatar, time, account, ackRequest;

  // Null tells the caller to skip a tag the record does not use.
  std::string_view* field(std::uint32_t tag) {
    switch (tag) {
      case 1:
        return &uuid;
      case 2:
        return &type;
      case 3:
        return &plainText;
      case 4:
        return &custom;
      case 7:
        return &nick;
      case 8:
        return &avatar;
      case 13:
        return &otherText;
      case 20:
        return &time;
      case 21:
        return &account;
      case kAckRequestTag:
        return &ackRequest;
      default:
        return nullptr;
    }
  }

  // A blank custom part is no object or array either.
  NimChatroomMessageView record() const {
    NimChatroomMessageView message;
    message.uuid = uuid;
    message.msgType = NimText::parseDecimalInt64(type).value_or(-1);
    // Type "0" takes the text of tag 3; any other type, including one that does not parse and
    // became -1, takes tag 13.
    message.text = message.msgType == 0 ? plainText : otherText;
    message.fromNick = nick;
    message.fromAvatar = avatar;
    message.fromAccount = account;
    message.time = NimText::parseDecimalInt64(time).value_or(0);
    message.extJson = NimJsonSyntax::isObjectOrArray(custom) ? custom : kEmptyObject;
    message.customRaw = custom;
    return message;
  }
};

}  // namespace

NimChatroomMessage NimChatroomMessageView::message() const {
  // The values are matched by position, so their order must follow the field declarations; two
  // swapped texts would still compile.
  return {std::string(uuid),        msgType, std::string(text),    std::string(fromNick), std::string(fromAvatar),
          std::string(fromAccount), time,    std::string(extJson), std::string(customRaw)};
}

NimChatroomMessageView NimChatroomMessage::view() const {
  return {uuid, msgType, text, fromNick, fromAvatar, fromAccount, time, extJson, customRaw};
}

NimChatroomMessage decodeChatroomMessage(const NimProtocol::PropertyMap& map) {
  MessageTexts texts;
  for (const auto& [tag, value] : map) {
    if (std::string_view* field = texts.field(tag)) *field = value;
  }
  return texts.record().message();
}

void NimChatroomMessageBatch::reserve(std::size_t messages, std::size_t textBytes) {
  entries_.reserve(messages);
  texts_.reserve(textBytes);
}

bool NimChatroomMessageBatch::add(NimProtocol::ByteView body) {
  MessageTexts texts;
  NimProtocol::forEachProperty(body, [&](std::uint32_t tag, NimProtocol::ByteView value) {
    if (std::string_view* field = texts.field(tag))
      *field = NimProtocol::propertyText(value);  // a later duplicate wins
  });
  const NimChatroomMessageView message = texts.record();
  entries_.push_back({
      .uuid = keep(message.uuid),
      .text = keep(message.text),
      .fromNick = keep(message.fromNick),
      .fromAvatar = keep(message.fromAvatar),
      .fromAccount = keep(message.fromAccount),
      .customRaw = keep(message.customRaw),
      .msgType = message.msgType,
      .time = message.time,
      .customIsJson = message.extJson.data() == message.customRaw.data(),  // else it is the empty object
  });
  // The request flag is not stored in the entry; the caller learns of it only here.
  return texts.ackRequest == "1";
}

NimChatroomMessageView NimChatroomMessageBatch::operator[](std::size_t index) const {
  const Entry& entry = entries_[index];
  const std::string_view customRaw = textOf(entry.customRaw);
  return {textOf(entry.uuid),
          entry.msgType,
          textOf(entry.text),
          textOf(entry.fromNick),
          textOf(entry.fromAvatar),
          textOf(entry.fromAccount),
          entry.time,
          entry.customIsJson ? customRaw : kEmptyObject,
          customRaw};
}

NimChatroomMessageBatch::Span NimChatroomMessageBatch::keep(std::string_view text) {
  // An offset stays valid when a later append moves the buffer, where a pointer would not.
  const Span span{static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint32_t>(text.size())};
  texts_.append(text);
  return span;
}

}  // namespace vesk::im
