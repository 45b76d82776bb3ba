/*
 * Checks text by hand-written rules: UTF-8 validity, numeric characters, signed decimal integers
 * and "host:port" pairs. The functions keep no state, and a refused text shows as false or an
 * empty optional. The port of an address goes through the same integer parser, and the numeric
 * test validates the encoding before it looks at characters.
 */
#include "im/NimText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstring>

#include "foundation/Text.h"

namespace vesk::im::NimText {
namespace {

// Whether the eight bytes at `bytes` are all ASCII: most texts are mostly
// ASCII, and one test per eight bytes beats one per code point.
bool isAscii8(const uint8_t* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  // A byte is ASCII when its top bit is clear; the mask tests the top bits of eight bytes at once,
  // so byte order does not matter.
  return (word & 0x8080808080808080ull) == 0;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t at = 0; at < length;) {
    if (length - at >= 8 && isAscii8(bytes + at)) {
      at += 8;
      continue;
    }
    // U8_NEXT moves `at` past the sequence it reads and sets `c` negative when that sequence is
    // ill-formed or cut off by the end.
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool isAllNumericCharacters(std::string_view text) {
  if (text.empty() || !isValidUtf8(text)) return false;
  bool numeric = true;
  bool segmented = foundation::forEachGraphemeCluster(text, [&](char32_t first) {
    if (u_getIntPropertyValue(static_cast<UChar32>(first), UCHAR_NUMERIC_TYPE) == U_NT_NONE) numeric = false;
  });
  return segmented && numeric;
}

std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so that the most negative value fits.
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars refuses a leading "+", hence `digits` for unsigned and plus-signed text. Overflow
  // comes back as an error: "9223372036854775808" gives nothing, while the same digits after "-"
  // fit.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<HostPort> parseHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::size_t first = host.find_first_not_of("[]");
  if (first == std::string_view::npos) return std::nullopt;
  // For "[::1]:443" the last colon is at 5, the host part is "[::1]", and characters 1 to 3 leave
  // "::1".
  host = host.substr(first, host.find_last_not_of("[]") - first + 1);
  const std::optional<std::int64_t> port = parseDecimalInt64(text.substr(colon + 1));
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<int>(*port)};
}

}  // namespace vesk::im::NimText
