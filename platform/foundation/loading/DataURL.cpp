/*
 * Decodes a data: URL in steps: split at the first comma, read the type and the base64 marker from
 * the header, percent-decode the payload, then base64-decode it if marked. The helpers return none
 * on ill-formed input, and that makes the whole decode fail.
 */
#include "foundation/loading/DataURL.h"

#include <cctype>

namespace foundation::loading {
namespace {

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must be there: a "%4" at the end fails the whole text instead of passing
    // through.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Collects six bits per character and emits a byte once eight are held: "TWE=" gives 18 bits, so
// "Ma" comes out and the last two bits are dropped. Whitespace is skipped; data after a '=' is
// refused.
std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text) {
  std::vector<std::uint8_t> out;
  unsigned buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int value = base64Value(c);
    if (value < 0 || padding > 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  if (padding > 2) return std::nullopt;
  return out;
}

}  // namespace

std::optional<DataURLContent> decodeDataURL(std::string_view text) {
  if (text.size() < 5 || std::tolower(static_cast<unsigned char>(text[0])) != 'd') return std::nullopt;
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = text.substr(5, comma - 5);
  bool base64 = header.size() >= 7 && header.substr(header.size() - 7) == ";base64";
  if (base64) header.remove_suffix(7);
  DataURLContent content;
  std::string_view type = header.substr(0, header.find(';'));
  content.mimeType = type.empty() ? "text/plain" : std::string(type);
  for (char& c : content.mimeType) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Percent-decoding comes first, so an escaped "%3D" or "%2B" reaches the base64 step as '=' or
  // '+'.
  auto payload = percentDecoded(text.substr(comma + 1));
  if (!payload) return std::nullopt;
  if (!base64) {
    content.bytes.assign(payload->begin(), payload->end());
    return content;
  }
  auto bytes = base64Decoded(*payload);
  if (!bytes) return std::nullopt;
  content.bytes = std::move(*bytes);
  return content;
}

}  // namespace foundation::loading
