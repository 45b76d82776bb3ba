/*
 * Converts between the two encodings one code point at a time: decodeAt reads it, the caller
 * settles what to do with surrogates, and appendUtf8 writes it. decodeAt passes surrogates through
 * because one direction has to join them and the other to replace them. It consumes at least one
 * byte even on bad input, which is what makes both loops end.
 */
#include "Utf8.h"

#include <utility>

namespace jshost::detail {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point at `at` (surrogates included) and its length in bytes;
// length 1 and the replacement character for a malformed sequence.
std::pair<char32_t, size_t> decodeAt(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  // Zero marks a continuation byte standing where a lead byte belongs. Leads above 0xF4 could only
  // start code points beyond U+10FFFF.
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return {kReplacement, 1};
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0x7F >> 3 = 0x0F.
  char32_t cp = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by length, to refuse overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte
  // sequence must reach.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF) return {kReplacement, 1};
  return {cp, length};
}

bool isHighSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLowSurrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

}  // namespace

std::string utf8FromDuktape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    auto [cp, length] = decodeAt(text, at);
    at += length;
    if (isHighSurrogate(cp) && at < text.size()) {
      auto [low, lowLength] = decodeAt(text, at);
      if (isLowSurrogate(low)) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. When no low surrogate follows,
        // `at` stays put and the next round decodes that sequence by itself.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        at += lowLength;
      }
    }
    appendUtf8(out, isHighSurrogate(cp) || isLowSurrogate(cp) ? kReplacement : cp);
  }
  return out;
}

std::string duktapeFromUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    auto [cp, length] = decodeAt(text, at);
    at += length;
    if (isHighSurrogate(cp) || isLowSurrogate(cp)) cp = kReplacement;
    if (cp < 0x10000) {
      appendUtf8(out, cp);
    } else {
      // The offset above 0x10000 is split into two ten-bit halves: 0x1F600 leaves 0xF600, hence
      // D83D and DE00.
      appendUtf8(out, 0xD800 + ((cp - 0x10000) >> 10));
      appendUtf8(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

}  // namespace jshost::detail
