// One chatroom message as the chatroom link delivers it (pushes and history).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "im/NimProtocol.h"

namespace vesk::im {

struct NimChatroomMessageView;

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
  NimChatroomMessageView view() const;
};

// The same fields as views into texts kept elsewhere.
struct NimChatroomMessageView {
  std::string_view uuid;
  std::int64_t msgType = -1;
  std::string_view text;
  std::string_view fromNick;
  std::string_view fromAvatar;
  std::string_view fromAccount;
  std::int64_t time = 0;
  std::string_view extJson;
  std::string_view customRaw;

  NimChatroomMessage message() const;
};

// Tags of a message map: 1 uuid, 2 type, 3 text (type 0), 13 text (other
// types), 4 custom part, 7 nick, 8 avatar, 20 time, 21 sender account.
NimChatroomMessage decodeChatroomMessage(const NimProtocol::PropertyMap& map);

// Pushed messages of one read. Their texts share one buffer, so the batch
// costs a few allocations whatever its length, all of them released at once
// by whichever thread ends up with it.
class NimChatroomMessageBatch {
 public:
  void reserve(std::size_t messages, std::size_t textBytes);

  // Decodes a message straight from its map's bytes (as decodeProperties
  // reads them) without building the map. True when tag 38 is "1" (the
  // server asks for an acknowledgement).
  bool add(NimProtocol::ByteView body);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Valid while the batch lives and is not added to.
  NimChatroomMessageView operator[](std::size_t index) const;

 private:
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct Entry {
    Span uuid, text, fromNick, fromAvatar, fromAccount, customRaw;
    std::int64_t msgType = -1;
    std::int64_t time = 0;
    bool customIsJson = false;
  };

  Span keep(std::string_view text);
  std::string_view textOf(Span span) const { return std::string_view(texts_).substr(span.at, span.size); }

  std::string texts_;
  std::vector<Entry> entries_;
};

}  // namespace vesk::im
