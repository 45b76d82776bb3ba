// The NetEase IM link protocol: frames, varints, property maps and lists,
// compressed and wrapped packets, splitting the received stream into frames,
// the RC4 stream and the RSA-protected handshake, and the address lookups
// (blocking HTTP GET, DNS-over-HTTPS with its cache, address tests).
//
// Everything here is a free function of namespace `NimProtocol` except the
// value `Packet`, the RC4 state `Rc4Stream` and the receive-side
// `FrameSplitter`. The codec functions are pure and report no errors: a
// decoding failure is "nothing" (std::nullopt) or an empty or partial result.
//
// Frame layout (integers little-endian):
//   varint L | serviceId u8 | commandId u8 | serial u16 | tag u8 | [resultCode u16] | body
// L counts every byte after the varint. Tag bit 0 (1): the body is
// "u32 inflated size + zlib stream"; tag bit 1 (2): a result code follows the
// tag. Frames this system writes have tag 0.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Text.h"

namespace vesk::im {
class NimStopSignal;
}

namespace vesk::im::NimProtocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---------------------------------------------------------------------------
// Limits and fixed values

inline constexpr std::uint32_t kVarintValueLimit = 0x80000000u;  // readVarint accepts values below this
inline constexpr std::size_t kMaxVarintBytes = 5;
inline constexpr int kResultOk = 200;                       // a frame without a result code counts as 200
inline constexpr std::size_t kMaxInflatedBytes = 8u << 20;  // 8 MiB per inflated body
inline constexpr std::size_t kMaxFrameLength = 16u << 20;   // FrameSplitter: largest announced L
inline constexpr std::size_t kMaxPropertyCount = 4096;      // decodeProperties
inline constexpr std::size_t kMaxListedMapCount = 2048;     // decodePropertyMapAt entries, maps per list
inline constexpr int kMaxSerial = 0x7FFF;

// Serials of one client or session run 1 to 32767 and then 1 again; the
// handshake frame always has serial 0. Given the counter's value (which the
// caller sends), returns the counter's next value.
constexpr int nextSerial(int serial) { return serial < kMaxSerial ? serial + 1 : 1; }

// ---------------------------------------------------------------------------
// Writing

// Unsigned LEB128, low seven bits first: 0 -> {00}, 300 -> {AC 02}.
Bytes encodeVarint(std::uint64_t value);
void appendVarint(Bytes& out, std::uint64_t value);

// A byte string: varint byte count, then the bytes.
Bytes encodeBytes(ByteView bytes);

// One value of a property map being written: absent, or a text. Numbers are
// written in decimal; an empty text counts as absent (it is never sent).
class PropertyValue {
 public:
  PropertyValue() = default;
  PropertyValue(std::nullopt_t) {}
  PropertyValue(std::string text) : text_(std::move(text)) {}
  PropertyValue(std::string_view text) : text_(std::string(text)) {}
  PropertyValue(const char* text) : text_(std::string(text)) {}
  PropertyValue(std::optional<std::string> text) : text_(std::move(text)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) PropertyValue(T number) : text_(std::to_string(number)) {}

  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

using PropertyInput = std::map<std::uint32_t, PropertyValue>;

// Property map bytes: varint count, then per entry varint tag, varint byte
// length and the UTF-8 text; absent and empty values are dropped, tags go in
// ascending order. An empty map gives the single byte 00.
//   encodeProperties({{1, appKey}, {8, 1}, {1000, token}})
Bytes encodeProperties(const PropertyInput& map);

// A complete frame: varint(5 + body size), serviceId, commandId, serial low
// and high byte, tag (each cut to its low 8 bits), body.
Bytes makePacket(int serviceId, int commandId, int serial, ByteView body, int tag = 0);

// ---------------------------------------------------------------------------
// Reading

struct Varint {
  std::uint32_t value = 0;
  std::size_t size = 0;  // bytes read
};

// Reads at most five bytes at `offset`, stopping at `limit` (or the data's
// end when that is smaller). Nothing when the offset is not before the limit,
// when the bytes end (or five bytes pass) with bit 7 still set, or when the
// value is 2^31 or more.
std::optional<Varint> readVarint(ByteView data, std::size_t offset = 0,
                                 std::optional<std::size_t> limit = std::nullopt);

// One decoded frame.
struct Packet {
  int serviceId = 0;
  int commandId = 0;
  int serial = 0;  // 0 to 65535
  int tag = 0;     // as received
  int resultCode = kResultOk;
  Bytes body;                 // inflated when the frame was compressed
  std::size_t frameSize = 0;  // bytes the frame occupied, varint included

  bool is(int service, int command) const { return serviceId == service && commandId == command; }
};

// Decodes the frame at the start of `data`. An ordinary frame must be whole
// (L > 4 and L bytes after the varint) and its body ends at the varint + L;
// an embedded frame (`embedded` true, the inside of a wrapper) only needs
// five header bytes and its body runs to the data's end whatever L says.
// Nothing for a cut header, a result code that does not fit, or a compressed
// body that is shorter than 4 bytes, does not inflate, or inflates to another
// size than it declares.
std::optional<Packet> decodePacket(ByteView data, bool embedded = false);

// Service 4, commands 1, 2, 10 and 11 with a body of more than 8 bytes wrap
// another packet: 8 bytes, then an embedded frame.
bool isWrapper(const Packet& packet);
// The inner packet of a wrapper (nothing when it does not decode, so the
// caller drops the whole packet), or the packet itself when it is no wrapper.
std::optional<Packet> unwrapPacket(Packet packet);

// Decoded property map: tag -> text. Invalid UTF-8 reads as "".
using PropertyMap = std::map<std::uint32_t, std::string>;

// The map at offset 0. Empty when the count is missing, 0 or above 4096; a cut
// entry ends reading with the entries before it; a later duplicate tag wins.
PropertyMap decodeProperties(ByteView data);

// One map entry: tag, then length and value.
struct PropertyEntry {
  std::uint32_t tag;
  ByteView value;
};

// Reads one map entry at `offset` and moves past it; nothing when it is cut,
// leaving `offset` where reading stopped.
std::optional<PropertyEntry> readPropertyEntry(ByteView data, std::size_t& offset);

// The entries decodeProperties reads, in the order of the data, as raw bytes
// (duplicates included), for readers that need only a few of them. A
// template, so that the per-entry call costs no indirect jump.
template <class Take>
requires std::invocable<Take&, std::uint32_t, ByteView>
void forEachProperty(ByteView data, Take&& take) {
  auto count = readVarint(data);
  if (!count || count->value == 0 || count->value > kMaxPropertyCount) return;
  std::size_t offset = count->size;
  for (std::uint32_t i = 0; i < count->value; ++i) {
    auto entry = readPropertyEntry(data, offset);
    if (!entry) break;
    take(entry->tag, entry->value);
  }
}

// A map value as decodeProperties gives it: the text, or "" when it is not
// UTF-8. A view of the bytes, for readers that copy only what they keep.
std::string_view propertyText(ByteView bytes);

struct MapAt {
  PropertyMap map;
  std::size_t nextOffset = 0;  // just after the last byte read
};

// The map at `startOffset` (count 0 to 2048; nothing for no count or more).
// A cut entry returns the map so far, with the offset where reading stopped.
std::optional<MapAt> decodePropertyMapAt(ByteView data, std::size_t startOffset);

// Varint count (1 to 2048, else empty), then that many maps back to back;
// stops at the data's end or at a map that gives nothing.
std::vector<PropertyMap> decodePropertyList(ByteView data);

// Inflates a zlib stream (header, deflate data, checksum) in 4096-byte steps.
// Empty input gives empty output; bytes after the stream's end are ignored;
// nothing on a zlib error or when the output would pass 8 MiB.
std::optional<Bytes> inflateZlib(ByteView data);

// ---------------------------------------------------------------------------
// Splitting the decrypted receive stream

// Keeps the bytes that do not yet form a whole frame and cuts whole frames
// off the front. Cost is linear in the bytes appended: nothing is re-scanned
// or moved per read beyond the unconsumed tail.
//
//   splitter.append(decrypted);
//   while (auto packet = splitter.nextPacket()) dispatch(*packet);
//   if (splitter.failed()) -> end the link as a protocol failure
class FrameSplitter {
 public:
  explicit FrameSplitter(std::size_t maxFrameLength = kMaxFrameLength);

  void append(ByteView bytes);

  // The next whole frame, varint included, or nothing when more bytes are
  // needed or the stream failed. The view stays valid until the next call of
  // any member.
  std::optional<ByteView> nextFrame();

  // The next frame that decodes as an ordinary frame, unwrapped when it is a
  // wrapper; frames that do not decode or unwrap are dropped on the way.
  std::optional<Packet> nextPacket();

  // True once the buffer starts with a length that can never be read (five
  // bytes with bit 7 set, or a value of 2^31 or more) or that announces more
  // than `maxFrameLength` bytes. It stays true; no frame comes out any more.
  bool failed() const { return failed_; }

  // Bytes waiting for the rest of their frame.
  std::size_t buffered() const { return buffer_.size() - head_; }

 private:
  void checkFront();

  Bytes buffer_;
  std::size_t head_ = 0;  // first byte not yet cut off
  std::size_t maxFrameLength_;
  bool failed_ = false;
};

// ---------------------------------------------------------------------------
// Link encryption and handshake

// The published RC4 cipher, no keystream discarded. One object per direction
// of a connection; not thread-safe.
class Rc4Stream {
 public:
  // `key` must not be empty (it is the 16-byte link key).
  explicit Rc4Stream(ByteView key);

  // XORs the bytes with the next keystream bytes; the state moves on by the
  // input's length. Applying to two halves in turn equals applying to the whole.
  Bytes apply(ByteView bytes);
  void applyInPlace(std::span<std::uint8_t> bytes);

 private:
  std::uint8_t state_[256];
  std::uint8_t x_ = 0;
  std::uint8_t y_ = 0;
};

inline constexpr std::size_t kLinkKeyBytes = 16;
inline constexpr std::size_t kRsaChunkBytes = 117;
inline constexpr std::size_t kRsaBlockBytes = 128;

// Bytes from the system's secure random generator (the link key: 16).
// Throws NimException when the generator fails.
Bytes randomBytes(std::size_t count = kLinkKeyBytes);

// Encrypts the payload with the public key of the setting
// "nim_rsa_public_key" (base64 of an RSA-1024 SubjectPublicKeyInfo, set up
// once per process on first use): 117-byte chunks, one 128-byte PKCS#1 v1.5
// block each, concatenated. Empty payload: empty result.
// Throws NimException: ("NimProtocol", -1, "RSA 公钥初始化失败") when the key
// could not be set up (that holds for the rest of the process), ("NimProtocol",
// -2, "RSA 加密失败") when a chunk fails without an error of the library's own,
// else the library's error (domain "OpenSSL").
Bytes encryptHandshakePayload(ByteView payload);

// The PKCS#1 RSAPublicKey inside a DER SubjectPublicKeyInfo (the BIT STRING's
// content), found by scanning for the BIT STRING tag; nothing when not found.
// For the usual 162-byte RSA-1024 key it is the last 140 bytes.
std::optional<Bytes> stripSpkiHeader(ByteView der);

// The handshake frame, sent in the clear: frame (1, 1), serial 0, tag 0, body
// = 4 zero bytes + encryptHandshakePayload(encodeBytes(key) + innerFrame).
// `innerFrame` is a whole frame (enter or login request) or empty.
// Throws like encryptHandshakePayload.
Bytes makeHandshake(ByteView key, ByteView innerFrame);

// ---------------------------------------------------------------------------
// Address lookup. These block the caller; never call them on the main thread.

using Headers = std::map<std::string, std::string>;

// GET of `url` (http or https; certificates are checked), `timeoutSeconds`
// of idleness at most, with the given header fields. Returns the body bytes
// whatever the HTTP status, or nothing on an invalid URL or any failure.
// Waits at most the time-out plus NimTiming's httpWaitMargin; a transfer that
// is still running then is left to finish on its own and its result dropped.
// A raised `stop` ends the wait at once (nothing) and aborts the transfer at
// its next progress call.
std::optional<Bytes> syncHttpGet(const std::string& url, double timeoutSeconds, const Headers& headers = {},
                                 std::shared_ptr<const NimStopSignal> stop = nullptr);

// GET transfers of syncHttpGet that have not ended yet, including those whose
// caller gave up waiting. For tests that must not leave one behind.
std::size_t syncHttpGetTransfersRunning();

// A dialable IPv4 address for `host`: literals come back unchanged; else the
// DNS-over-HTTPS cache (entries live NimTiming's dohCacheLifetime), else
// resolver 1 ("doh_resolver1_url" + "/resolve") and then resolver 2
// ("doh_resolver2_url" + "/dns-query"), each asked
// "?name=<host>&type=1" with "Accept: application/dns-json". The first A
// record that is a literal and not synthetic or bogon wins and is cached.
// Nothing when the host is blank, no resolver gave an address or `stop` was
// raised.
std::optional<std::string> resolveRealIpv4(std::string_view host,
                                           const std::shared_ptr<const NimStopSignal>& stop = nullptr);

// The address that resolveRealIpv4 takes from one resolver's reply body: the
// "data" (trimmed) of the first element of "Answer" whose "type" is the number
// 1 and whose data is an IPv4 literal that is not synthetic or bogon.
std::optional<std::string> dohAnswerAddress(ByteView body);

// Test seams of the DNS-over-HTTPS cache: the wall clock in seconds since
// 1970 (nullptr restores the system clock), and emptying the cache.
void setDohClock(std::function<double()> clock);
void clearDohCache();

// Trimmed, split at "." (empty pieces dropped), exactly four decimal parts
// with an optional sign, each 0 to 255. "1..2.3.4" counts.
bool isIpv4Literal(std::string_view text);

// A literal (as isIpv4Literal) in 0/8, 10/8, 28/8, 100.64/10, 127/8,
// 169.254/16, 172.16/12, 192.168/16, 198.18/15 or 224.0.0.0 and above.
bool isSyntheticOrBogonIpv4(std::string_view text);

// ---------------------------------------------------------------------------
// Text helpers

// Removes Unicode white space and line breaks from both ends of UTF-8 text.
using foundation::trimWhitespaceAndNewlines;

// A query value that cannot change the query: characters reserved in a query
// ("&", "=", "+", "#", "%"), spaces, controls and non-ASCII bytes become %XX;
// letters, digits and "-._~!$'()*,;:@/?" stay, so ordinary values go out
// unchanged.
std::string percentEncodeQueryValue(std::string_view value);

}  // namespace vesk::im::NimProtocol
