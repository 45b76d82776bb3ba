// Crafted FLV bytes for the on-mic recorder's tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vesk::testing::flv {

using Bytes = std::vector<std::uint8_t>;

inline void putBigEndian(Bytes& out, std::uint32_t value, int count) {
  for (int shift = 8 * (count - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The file header announcing `dataOffset`, padded to it, and PreviousTagSize0.
inline Bytes header(std::uint32_t dataOffset = 9) {
  Bytes out{'F', 'L', 'V', 1, 4};
  putBigEndian(out, dataOffset, 4);
  while (out.size() < dataOffset) out.push_back(0);
  putBigEndian(out, 0, 4);
  return out;
}

// A tag with its PreviousTagSize; `declaredSize` overrides the size field.
inline Bytes tag(std::uint8_t type, const Bytes& data, long declaredSize = -1) {
  Bytes out{type};
  putBigEndian(
      out, declaredSize < 0 ? static_cast<std::uint32_t>(data.size()) : static_cast<std::uint32_t>(declaredSize), 3);
  putBigEndian(out, 0, 4);  // timestamp and its extension
  putBigEndian(out, 0, 3);  // stream id
  out.insert(out.end(), data.begin(), data.end());
  putBigEndian(out, static_cast<std::uint32_t>(11 + data.size()), 4);
  return out;
}

inline Bytes filled(std::size_t size, std::uint8_t first = 0x21) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i * 7);
  return out;
}

inline Bytes aacTag(std::uint8_t packetType, const Bytes& payload) { return tag(8, Bytes{0xAF, packetType} + payload); }
inline Bytes aacConfig(std::uint8_t b0, std::uint8_t b1) { return aacTag(0, {b0, b1}); }
inline Bytes aacFrame(std::size_t size) { return aacTag(1, filled(size)); }
// An MP3 tag of `size` bytes of data: the audio header and size - 1 bytes.
inline Bytes mp3Tag(std::size_t size) { return tag(8, Bytes{0x2F} + filled(size - 1, 0x40)); }

inline Bytes prefix(const Bytes& bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vesk::testing::flv
