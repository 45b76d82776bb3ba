/*
 * Converts bytes to base64 text and back, three bytes against four digits of six bits each. Both
 * directions share one alphabet, and the decoding table is built from it at compile time, so the
 * two cannot drift apart.
 */
#include "foundation/Base64.h"

#include <array>

namespace foundation {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kNotInAlphabet = -1;

// Indexed by the unsigned value of a character, since a plain char may be negative. An entry is 0
// to 63 or kNotInAlphabet.
constexpr std::array<int, 256> decodingTable() {
  std::array<int, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return table;
}

constexpr std::array<int, 256> kDecoding = decodingTable();

}  // namespace

std::string base64EncodedString(const Data& data) {
  std::string text;
  text.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::size_t left = data.size() - i;
    // Missing bytes count as zero bits: the single byte 0x4D gives the digits 19 and 16, so
    // "TQ==".
    std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16;
    if (left > 1) group |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (left > 2) group |= data[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    text += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return text;
}

std::optional<Data> dataFromBase64Encoded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // The length is a multiple of 4 and not zero here, so the character before the last exists.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  Data data;
  data.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Only the last group may be short. A "=" anywhere else is looked up as a digit and refused.
    std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int value = 0;
      if (k < digits) {
        value = kDecoding[static_cast<unsigned char>(text[i + k])];
        if (value == kNotInAlphabet) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    data.push_back(static_cast<std::uint8_t>(group >> 16));
    if (digits > 2) data.push_back(static_cast<std::uint8_t>(group >> 8));
    if (digits > 3) data.push_back(static_cast<std::uint8_t>(group));
  }
  return data;
}

}  // namespace foundation
