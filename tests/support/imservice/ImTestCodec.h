// The test service's own codec of the IM link protocol, written apart from
// the production code so that each checks the other: varints, frames as the
// server reads and writes them, property maps and lists, compressed and
// wrapped bodies, a plain stream splitter, RC4 (OpenSSL's) and base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::imtest {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Map = std::map<std::uint32_t, std::string>;

Bytes bytesOf(std::string_view text);
std::string textOf(ByteView bytes);
Bytes concat(std::initializer_list<ByteView> parts);
// "05 0D 02" -> {0x05, 0x0D, 0x02}; blanks are ignored.
Bytes fromHex(std::string_view hex);
std::string toHex(ByteView bytes);  // "050D02"

// ---- varints and property maps

Bytes varint(std::uint64_t value);
struct VarintRead {
  std::uint64_t value;
  std::size_t size;
};
// Up to ten bytes; nothing when cut.
std::optional<VarintRead> readVarint(ByteView data, std::size_t offset = 0);

Bytes encodeMap(const Map& map);  // entries in tag order, empty values kept
// The map at `offset`, which is moved past it; nothing when it is cut.
std::optional<Map> decodeMapAt(ByteView data, std::size_t& offset);
std::optional<Map> decodeMap(ByteView data);
// A count, then that many maps; nothing when cut.
std::optional<std::vector<Map>> decodeList(ByteView data);
Bytes encodeList(const std::vector<Map>& maps);

// Five bytes with bit 7 set, and the varint of 2^31: lengths no reader takes.
Bytes unterminatedLength();
Bytes oversizedLength();
// Deterministic noise.
Bytes garbage(std::size_t count, std::uint32_t seed);

// ---- frames

// A frame as the server decodes it (tag bit 1: a result code follows).
struct Frame {
  int serviceId = 0;
  int commandId = 0;
  int serial = 0;
  int tag = 0;
  int resultCode = 200;
  Bytes body;  // as on the wire (client frames are never compressed)
};

// Decodes one whole frame (varint included); nothing when it is malformed.
std::optional<Frame> decodeFrame(ByteView frame);

// A frame the server writes. With a result code the tag gets bit 1; with
// `compressed` bit 0, and `body` must already be a compressed body.
struct ServerFrame {
  int serviceId = 0;
  int commandId = 0;
  int serial = 0;
  std::optional<int> resultCode;
  bool compressed = false;
  Bytes body;

  Bytes encode() const;
  // The reply to `request`: its service, command and serial, with a result.
  static ServerFrame replyTo(const Frame& request, int result, Bytes body = {});
  // A push: serial 0, no result code.
  static ServerFrame push(int serviceId, int commandId, Bytes body);
};

// "u32 LE declared size + zlib(raw)"; the size defaults to the raw size.
Bytes compressedBody(ByteView raw, std::optional<std::uint32_t> declared = std::nullopt);
// The same for `rawSize` zero bytes, compressed in pieces (inflate bombs).
Bytes compressedZerosBody(std::size_t rawSize, std::uint32_t declared);
// Service 4 wrapper of `inner`: 8 arbitrary bytes, then the inner frame.
ServerFrame wrap(const ServerFrame& inner, int wrapperCommand = 10);

// Cuts whole frames off a byte stream.
class StreamSplitter {
 public:
  void append(ByteView bytes);
  std::optional<Bytes> next();
  std::size_t buffered() const { return buffer_.size(); }

 private:
  Bytes buffer_;
};

// ---- ciphers and encodings

// RC4 by OpenSSL's low-level implementation.
class Rc4 {
 public:
  explicit Rc4(ByteView key);
  Bytes apply(ByteView bytes);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::string base64(ByteView bytes);

}  // namespace vesk::imtest
