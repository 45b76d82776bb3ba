#include "im/NimChatroomMessage.h"

#include <nlohmann/json.hpp>

#include "im/NimText.h"

namespace vesk::im {
namespace {

std::string textAt(const NimProtocol::PropertyMap& map, std::uint32_t tag) {
  auto found = map.find(tag);
  return found == map.end() ? std::string() : found->second;
}

std::string jsonOrEmptyObject(const std::string& custom) {
  if (NimProtocol::trimWhitespaceAndNewlines(custom).empty()) return "{}";
  auto parsed = nlohmann::json::parse(custom, nullptr, false);
  return !parsed.is_discarded() && (parsed.is_object() || parsed.is_array()) ? custom : "{}";
}

}  // namespace

NimChatroomMessage decodeChatroomMessage(const NimProtocol::PropertyMap& map) {
  NimChatroomMessage message;
  message.uuid = textAt(map, 1);
  message.msgType = NimText::parseDecimalInt64(textAt(map, 2)).value_or(-1);
  message.text = textAt(map, message.msgType == 0 ? 3 : 13);
  message.fromNick = textAt(map, 7);
  message.fromAvatar = textAt(map, 8);
  message.fromAccount = textAt(map, 21);
  message.time = NimText::parseDecimalInt64(textAt(map, 20)).value_or(0);
  message.customRaw = textAt(map, 4);
  message.extJson = jsonOrEmptyObject(message.customRaw);
  return message;
}

}  // namespace vesk::im
