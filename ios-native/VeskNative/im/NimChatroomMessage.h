// One chatroom message as the chatroom link delivers it (pushes and history).
#pragma once

#include <cstdint>
#include <string>

#include "im/NimProtocol.h"

namespace vesk::im {

struct NimChatroomMessage {
  std::string uuid;           // server id
  std::int64_t msgType = -1;  // 0 is text; -1 when the server gives none
  std::string text;
  std::string fromNick;
  std::string fromAvatar;  // as the server gives it
  std::string fromAccount;
  std::int64_t time = 0;  // server time, ms since 1970; 0 when absent
  std::string extJson;    // the custom part when it is JSON (object or array), else "{}"
  std::string customRaw;  // the custom part exactly as received

  bool operator==(const NimChatroomMessage&) const = default;
};

// Tags of a message map: 1 uuid, 2 type, 3 text (type 0), 13 text (other
// types), 4 custom part, 7 nick, 8 avatar, 20 time, 21 sender account.
NimChatroomMessage decodeChatroomMessage(const NimProtocol::PropertyMap& map);

// The same straight from the map's bytes (as decodeProperties reads them),
// without building the map; `ackRequested` tells whether tag 38 is "1".
NimChatroomMessage decodeChatroomMessage(NimProtocol::ByteView body, bool& ackRequested);

}  // namespace vesk::im
