// Text rules that the IM clients and modules apply to what JavaScript and the
// servers hand them: Unicode numeric characters and strict decimal integers.
// User-perceived characters are counted by foundation::graphemeCount.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::im::NimText {

bool isValidUtf8(std::string_view text);

// True when the text is not empty and the first code point of every
// user-perceived character has a Unicode numeric type (a digit of any script,
// a fraction, a CJK numeral, ...).
bool isAllNumericCharacters(std::string_view text);

// The whole text as [+-]?[0-9]+ within 64 bits: no blanks, no other digits.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);

struct HostPort {
  std::string host;
  int port = 0;
};

// "host:port" split at the last colon, "[" and "]" cut from both ends of the
// host; nothing when there is no colon, the host is empty or the port is not
// a decimal 1 to 65535.
std::optional<HostPort> parseHostPort(std::string_view text);

}  // namespace vesk::im::NimText
