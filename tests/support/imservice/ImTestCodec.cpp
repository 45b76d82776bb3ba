/*
 * Builds and reads the byte layouts that the test service exchanges with a client, broken ones
 * included. Varints are the base: maps, lists, frames and StreamSplitter measure their parts with
 * varint and readVarint. The readers of maps, lists and frames return nothing instead of throwing
 * when the data is cut. Two types keep state between calls: StreamSplitter holds the unread tail
 * of a stream, and the key stream of Rc4 moves on with the bytes it ciphers, so both must get
 * their bytes in wire order.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level RC4 is what the service wants
#include "imservice/ImTestCodec.h"

#include <openssl/evp.h>
#include <openssl/rc4.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>

namespace vesk::imtest {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string textOf(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Expects only hex digits and blanks. high holds the first digit of a pair, or -1 between pairs.
// Setting bit 0x20 folds upper case to lower: 'D' (0x44) becomes 'd', 3 past 'a', which gives 13.
Bytes fromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  Bytes out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string toHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

// Seven bits go out at a time, lowest first, with bit 7 set on all bytes but the last. 300 leaves
// 44 (0x2C) and a rest of 2, so it becomes AC 02. The loop tests at its end so that zero still
// yields one byte.
Bytes varint(std::uint64_t value) {
  Bytes out;
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    out.push_back(value ? (byte | 0x80) : byte);
  } while (value);
  return out;
}

std::optional<VarintRead> readVarint(ByteView data, std::size_t offset) {
  std::uint64_t value = 0;
  // Ten groups of seven bits cover 64 bits, the last one shifted by 63. Running out of data and
  // meeting ten bytes with bit 7 set both end in nothing.
  for (std::size_t i = 0; i < 10 && offset + i < data.size(); ++i) {
    value |= std::uint64_t(data[offset + i] & 0x7F) << (7 * i);
    if (!(data[offset + i] & 0x80)) return VarintRead{value, i + 1};
  }
  return std::nullopt;
}

Bytes encodeMap(const Map& map) {
  Bytes out = varint(map.size());
  for (const auto& [tag, text] : map) {
    out = concat({out, varint(tag), varint(text.size()), bytesOf(text)});
  }
  return out;
}

// The walk uses its own position, so offset stays where it was on failure. A tag that occurs twice
// keeps its last text.
std::optional<Map> decodeMapAt(ByteView data, std::size_t& offset) {
  auto count = readVarint(data, offset);
  if (!count) return std::nullopt;
  std::size_t at = offset + count->size;
  Map map;
  for (std::uint64_t i = 0; i < count->value; ++i) {
    auto tag = readVarint(data, at);
    if (!tag) return std::nullopt;
    auto length = readVarint(data, at + tag->size);
    if (!length) return std::nullopt;
    std::size_t start = at + tag->size + length->size;
    // Both varints were read inside the data, so start is at most data.size() and the subtraction
    // cannot wrap. Adding a huge length to start could.
    if (length->value > data.size() - start) return std::nullopt;
    map[static_cast<std::uint32_t>(tag->value)] = textOf(data.subspan(start, length->value));
    at = start + length->value;
  }
  offset = at;
  return map;
}

// Bytes after the map are ignored, not treated as an error.
std::optional<Map> decodeMap(ByteView data) {
  std::size_t offset = 0;
  return decodeMapAt(data, offset);
}

std::optional<std::vector<Map>> decodeList(ByteView data) {
  auto count = readVarint(data);
  if (!count) return std::nullopt;
  std::size_t offset = count->size;
  std::vector<Map> maps;
  // Nothing is reserved from the count, so a huge one costs no memory up front and fails at the
  // first map that is cut.
  for (std::uint64_t i = 0; i < count->value; ++i) {
    auto map = decodeMapAt(data, offset);
    if (!map) return std::nullopt;
    maps.push_back(std::move(*map));
  }
  return maps;
}

Bytes encodeList(const std::vector<Map>& maps) {
  Bytes out = varint(maps.size());
  for (const Map& map : maps) out = concat({out, encodeMap(map)});
  return out;
}

Bytes unterminatedLength() { return Bytes(5, 0x80); }

// 2^31 takes five bytes: 80 80 80 80 08.
Bytes oversizedLength() { return varint(std::uint64_t(1) << 31); }

Bytes garbage(std::size_t count, std::uint32_t seed) {
  // The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes on all
  // platforms.
  std::mt19937 random(seed);
  Bytes out(count);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

std::optional<Frame> decodeFrame(ByteView frame) {
  auto length = readVarint(frame);
  // The length counts what follows the varint and must match the view exactly, so a frame with
  // bytes left over is refused too. Five is the fixed header: service, command, two serial bytes
  // and tag.
  if (!length || length->size + length->value != frame.size() || length->value < 5) return std::nullopt;
  std::size_t at = length->size;
  Frame out;
  out.serviceId = frame[at];
  out.commandId = frame[at + 1];
  out.serial = frame[at + 2] | frame[at + 3] << 8;
  out.tag = frame[at + 4];
  at += 5;
  // Without tag bit 1 the result code keeps its default of 200. With it two more bytes are needed,
  // so a length of 5 or 6 is refused.
  if (out.tag & 2) {
    if (frame.size() < at + 2) return std::nullopt;
    out.resultCode = frame[at] | frame[at + 1] << 8;
    at += 2;
  }
  out.body.assign(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.end());
  return out;
}

// The length is worked out last because the optional result code lengthens the header. A push of
// service 4, command 10 with a 10-byte body has the length 15 and starts 0F 04 0A 00 00 00.
Bytes ServerFrame::encode() const {
  int tag = (resultCode ? 2 : 0) | (compressed ? 1 : 0);
  Bytes header = {static_cast<std::uint8_t>(serviceId), static_cast<std::uint8_t>(commandId),
                  static_cast<std::uint8_t>(serial & 0xFF), static_cast<std::uint8_t>(serial >> 8 & 0xFF),
                  static_cast<std::uint8_t>(tag)};
  if (resultCode) {
    header.push_back(static_cast<std::uint8_t>(*resultCode & 0xFF));
    header.push_back(static_cast<std::uint8_t>(*resultCode >> 8 & 0xFF));
  }
  return concat({varint(header.size() + body.size()), header, body});
}

ServerFrame ServerFrame::replyTo(const Frame& request, int result, Bytes body) {
  return ServerFrame{request.serviceId, request.commandId, request.serial, result, false, std::move(body)};
}

ServerFrame ServerFrame::push(int serviceId, int commandId, Bytes body) {
  return ServerFrame{serviceId, commandId, 0, std::nullopt, false, std::move(body)};
}

namespace {

Bytes le32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Deflates `total` bytes handed out by `source` piece by piece.
template <typename Source>
Bytes deflateStream(std::size_t total, Source source) {
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  Bytes out;
  Bytes piece(1 << 16);
  std::size_t fed = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    // Input comes in pieces of at most 64 KiB, so the raw data need not exist as a whole. Once all
    // of it is fed, Z_FINISH is passed until zlib reports the end; with a total of 0 that is so
    // from the first round.
    ByteView input = fed < total ? source(fed, std::min(piece.size(), total - fed)) : ByteView();
    fed += input.size();
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    int flush = fed == total ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean that more is waiting, so deflate runs again until it leaves
    // room. By then the input is used up as well, and the next piece can take its place.
    do {
      stream.next_out = piece.data();
      stream.avail_out = static_cast<uInt>(piece.size());
      status = deflate(&stream, flush);
      out.insert(out.end(), piece.begin(), piece.end() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

}  // namespace

Bytes compressedBody(ByteView raw, std::optional<std::uint32_t> declared) {
  Bytes zipped = deflateStream(raw.size(), [&](std::size_t at, std::size_t n) { return raw.subspan(at, n); });
  return concat({le32(declared.value_or(static_cast<std::uint32_t>(raw.size()))), zipped});
}

Bytes compressedZerosBody(std::size_t rawSize, std::uint32_t declared) {
  static const Bytes zeros(1 << 16, 0);
  // A piece is at most 64 KiB, the size of zeros, so this one block can serve for all of them.
  Bytes zipped = deflateStream(rawSize, [&](std::size_t, std::size_t n) { return ByteView(zeros).first(n); });
  return concat({le32(declared), zipped});
}

ServerFrame wrap(const ServerFrame& inner, int wrapperCommand) {
  Bytes body = concat({Bytes{1, 2, 3, 4, 5, 6, 7, 8}, inner.encode()});
  return ServerFrame{4, wrapperCommand, 0, std::nullopt, false, std::move(body)};
}

void StreamSplitter::append(ByteView bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

std::optional<Bytes> StreamSplitter::next() {
  auto length = readVarint(buffer_);
  // Incomplete data stays in the buffer for the next append. One append may bring several frames,
  // so callers ask until nothing comes back.
  if (!length || buffer_.size() < length->size + length->value) return std::nullopt;
  auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(length->size + length->value);
  Bytes frame(buffer_.begin(), end);
  buffer_.erase(buffer_.begin(), end);
  return frame;
}

// Copies of an Rc4 share one State through the pointer, so ciphering with one copy moves the other
// on as well.
struct Rc4::State {
  RC4_KEY key;
};

Rc4::Rc4(ByteView key) : state_(std::make_shared<State>()) {
  RC4_set_key(&state_->key, static_cast<int>(key.size()), key.data());
}

Bytes Rc4::apply(ByteView bytes) {
  Bytes out(bytes.size());
  if (!bytes.empty()) RC4(&state_->key, bytes.size(), bytes.data(), out.data());
  return out;
}

std::string base64(ByteView bytes) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, then a NUL that its
  // result does not count. For 5 bytes that means room for 9 and a final size of 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace vesk::imtest
