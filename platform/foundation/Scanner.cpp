/*
 * Reads hexadecimal numbers from text, one per call, starting where the last successful scan
 * ended. White space is skipped by Unicode code point, while digits are read byte by byte. The
 * stored position changes only on success, so a failed scan does not even consume the white space.
 */
#include "foundation/Scanner.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

namespace foundation {
namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offset of the first character that is not white space or a line break.
std::size_t skipWhiteSpace(const std::string& text, std::size_t from) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(from);
  while (at < length) {
    std::int32_t next = at;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    at = next;
  }
  return static_cast<std::size_t>(at);
}

}  // namespace

std::optional<std::uint64_t> Scanner::scanHexInt64() {
  std::size_t at = skipWhiteSpace(text_, location_);
  // In "0xg" no digit follows the prefix, so the "0" alone is read as the number and the scan
  // stops at "x".
  bool prefixed = at + 2 < text_.size() && text_[at] == '0' && (text_[at + 1] == 'x' || text_[at + 1] == 'X') &&
                  hexDigitValue(text_[at + 2]) >= 0;
  if (prefixed) at += 2;
  if (at >= text_.size() || hexDigitValue(text_[at]) < 0) return std::nullopt;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (; at < text_.size() && hexDigitValue(text_[at]) >= 0; ++at) {
    // Sixteen "F" digits just fit; a seventeenth digit pins the value at the maximum, where it
    // stays while the remaining digits are consumed.
    value = value > (kLargest >> 4) ? kLargest : (value << 4) | static_cast<std::uint64_t>(hexDigitValue(text_[at]));
  }
  location_ = at;
  return value;
}

}  // namespace foundation
