// Frames, varints, property maps and lists, inflate, wrapped packets and the
// stream splitter.
#include "im/NimProtocol.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "im/NimText.h"

namespace vesk::im::NimProtocol {
namespace {

// Turns values into wire bytes and received bytes back into packets, with the varint as the common
// building block for lengths, counts and tags. On the receive side FrameSplitter buffers stream
// bytes and cuts a frame once its announced length has arrived; decodePacket parses that frame and
// inflates its body if needed, and unwrapPacket decodes the inner frame of a wrapper. Property
// readers then walk the body with an offset that each step moves forward. Decoders check the
// remaining size before they index or slice, so a cut input ends in an empty or partial result.
constexpr std::size_t kHeaderBytes = 5;  // serviceId, commandId, serial, tag
constexpr std::size_t kResultCodeBytes = 2;
constexpr std::size_t kInflatedSizeBytes = 4;
constexpr std::size_t kWrapperSkipBytes = 8;
constexpr std::size_t kInflateStepBytes = 4096;
constexpr std::size_t kMinInflateReserve = 64;
constexpr int kServiceWrapper = 4;
constexpr int kTagCompressed = 1;
constexpr int kTagResultCode = 2;

int readLe16(ByteView data, std::size_t offset) { return data[offset] | (data[offset + 1] << 8); }

std::uint32_t readLe32(ByteView data, std::size_t offset) {
  return static_cast<std::uint32_t>(data[offset]) | static_cast<std::uint32_t>(data[offset + 1]) << 8 |
         static_cast<std::uint32_t>(data[offset + 2]) << 16 | static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

// The subscript assignment lets a later duplicate tag overwrite the earlier text, and text that is
// not UTF-8 still creates an entry, holding "".
bool readEntry(ByteView data, std::size_t& offset, PropertyMap& map) {
  auto entry = readPropertyEntry(data, offset);
  if (entry) map[entry->tag] = propertyText(entry->value);
  return entry.has_value();
}

// Why the front of a receive buffer holds no readable length.
enum class LengthState { readable, needMore, impossible };

// Scans like readVarint but tells a length that is merely cut from one that more bytes cannot
// repair. {80 80} needs more, while {FF FF FF FF 0F} is 2^32 - 1 and impossible. The two must
// accept the same values, because checkFront dereferences readVarint's result on the strength of
// this answer.
LengthState lengthStateAt(ByteView data) {
  std::uint64_t value = 0;
  std::size_t count = std::min(data.size(), kMaxVarintBytes);
  for (std::size_t i = 0; i < count; ++i) {
    value |= static_cast<std::uint64_t>(data[i] & 0x7F) << (7 * i);
    if ((data[i] & 0x80) == 0) return value < kVarintValueLimit ? LengthState::readable : LengthState::impossible;
  }
  // No byte ended the varint: with five bytes seen it is too long, with fewer (or none) the rest
  // may still arrive.
  return count == kMaxVarintBytes ? LengthState::impossible : LengthState::needMore;
}

}  // namespace

void appendVarint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

Bytes encodeVarint(std::uint64_t value) {
  Bytes out;
  appendVarint(out, value);
  return out;
}

Bytes encodeBytes(ByteView bytes) {
  Bytes out;
  appendVarint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

Bytes encodeProperties(const PropertyInput& map) {
  // The count is written before the entries, so it is taken first, with the same test as the loop
  // below. If the two tests differed, a reader would expect the wrong number of entries. {1: "a",
  // 2: ""} gives 01 01 01 61.
  std::size_t count = std::count_if(
      map.begin(), map.end(), [](const auto& entry) { return entry.second.text() && !entry.second.text()->empty(); });
  Bytes out;
  appendVarint(out, count);
  for (const auto& [tag, value] : map) {  // std::map iterates in ascending tag order
    if (!value.text() || value.text()->empty()) continue;
    appendVarint(out, tag);
    const std::string& text = *value.text();
    appendVarint(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
  }
  return out;
}

Bytes makePacket(int serviceId, int commandId, int serial, ByteView body, int tag) {
  Bytes out;
  out.reserve(kMaxVarintBytes + kHeaderBytes + body.size());
  appendVarint(out, kHeaderBytes + body.size());
  // The cast keeps the low 8 bits of each value, so serial 300 goes out as 2C 01.
  for (int byte : {serviceId, commandId, serial, serial >> 8, tag}) out.push_back(static_cast<std::uint8_t>(byte));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<Varint> readVarint(ByteView data, std::size_t offset, std::optional<std::size_t> limit) {
  std::size_t end = limit ? std::min(*limit, data.size()) : data.size();
  // Also keeps the subtraction below from wrapping when the offset lies past the end.
  if (offset >= end) return std::nullopt;
  std::size_t count = std::min(end - offset, kMaxVarintBytes);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t byte = data[offset + i];
    // Widened to 64 bits before the shift: the fifth byte is shifted by 28 and can reach bit 34,
    // which 32 bits would cut off and so hide from the limit test.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (value >= kVarintValueLimit) return std::nullopt;
      return Varint{static_cast<std::uint32_t>(value), i + 1};
    }
  }
  return std::nullopt;
}

std::optional<Packet> decodePacket(ByteView data, bool embedded) {
  auto length = readVarint(data);
  if (!length) return std::nullopt;
  const std::size_t n = length->size;
  const std::size_t frameLength = length->value;
  const std::size_t after = data.size() - n;
  // Both branches guarantee the five header bytes read below. The embedded form ignores the
  // announced length here.
  if (embedded ? after < kHeaderBytes : (frameLength < kHeaderBytes || after < frameLength)) return std::nullopt;

  Packet packet;
  packet.serviceId = data[n];
  packet.commandId = data[n + 1];
  packet.serial = readLe16(data, n + 2);
  packet.tag = data[n + 4];
  std::size_t bodyStart = n + kHeaderBytes;
  if (packet.tag & kTagResultCode) {
    // Guards only the read against the end of the data; whether the code lies inside the announced
    // length is tested at bodyEnd.
    if (data.size() < bodyStart + kResultCodeBytes) return std::nullopt;
    packet.resultCode = readLe16(data, bodyStart);
    bodyStart += kResultCodeBytes;
  }
  const std::size_t bodyEnd = embedded ? data.size() : n + frameLength;
  // An ordinary frame with L = 6 and a result code has its body start at n + 7 but end at n + 6.
  // Without this test the unsigned subtraction below would wrap.
  if (bodyEnd < bodyStart) return std::nullopt;
  ByteView body = data.subspan(bodyStart, bodyEnd - bodyStart);

  if (packet.tag & kTagCompressed) {
    if (body.size() < kInflatedSizeBytes) return std::nullopt;
    // The declared size is only compared with the result and does not size a buffer, so a huge
    // claim costs no memory.
    std::uint32_t expected = readLe32(body, 0);
    auto inflated = inflateZlib(body.subspan(kInflatedSizeBytes));
    if (!inflated || inflated->size() != expected) return std::nullopt;
    packet.body = std::move(*inflated);
  } else {
    packet.body.assign(body.begin(), body.end());
  }
  // The fallback applies to an embedded frame that announces more than it holds; an ordinary frame
  // has passed the length test above.
  packet.frameSize = after >= frameLength ? n + frameLength : data.size();
  return packet;
}

bool isWrapper(const Packet& packet) {
  static constexpr std::array kWrapperCommands = {1, 2, 10, 11};
  return packet.serviceId == kServiceWrapper &&
         std::find(kWrapperCommands.begin(), kWrapperCommands.end(), packet.commandId) != kWrapperCommands.end() &&
         packet.body.size() > kWrapperSkipBytes;
}

std::optional<Packet> unwrapPacket(Packet packet) {
  if (!isWrapper(packet)) return packet;
  // Unwraps one level: an inner packet that is itself a wrapper is returned as it is. isWrapper
  // has ensured more than 8 body bytes, so the subspan is in range. The result owns its body and
  // does not depend on the outer packet.
  return decodePacket(ByteView(packet.body).subspan(kWrapperSkipBytes), true);
}

std::string_view propertyText(ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return NimText::isValidUtf8(text) ? text : std::string_view();
}

std::optional<PropertyEntry> readPropertyEntry(ByteView data, std::size_t& offset) {
  auto tag = readVarint(data, offset);
  if (!tag) return std::nullopt;
  offset += tag->size;
  auto length = readVarint(data, offset);
  if (!length) return std::nullopt;
  offset += length->size;
  // Compared by subtraction, which cannot wrap because readVarint only consumed bytes inside the
  // data. A length of 0 is valid and gives an empty value.
  if (length->value > data.size() - offset) return std::nullopt;
  const ByteView value = data.subspan(offset, length->value);
  offset += length->value;
  return PropertyEntry{tag->value, value};
}

PropertyMap decodeProperties(ByteView data) {
  PropertyMap map;
  forEachProperty(data, [&](std::uint32_t tag, ByteView value) { map[tag] = propertyText(value); });
  return map;
}

std::optional<MapAt> decodePropertyMapAt(ByteView data, std::size_t startOffset) {
  auto count = readVarint(data, startOffset);
  if (!count || count->value > kMaxListedMapCount) return std::nullopt;
  MapAt result;
  result.nextOffset = startOffset + count->size;
  for (std::uint32_t i = 0; i < count->value; ++i) {
    // nextOffset is passed by reference and so moves with each piece read, which leaves it at the
    // stopping point when an entry is cut.
    if (!readEntry(data, result.nextOffset, result.map)) break;
  }
  return result;
}

std::vector<PropertyMap> decodePropertyList(ByteView data) {
  std::vector<PropertyMap> list;
  auto count = readVarint(data);
  if (!count || count->value == 0 || count->value > kMaxListedMapCount) return list;
  std::size_t offset = count->size;
  // Each map takes at least its count byte, so the offset grows on every round. A count of 3 with
  // bytes for two maps gives two maps.
  while (list.size() < count->value && offset < data.size()) {
    auto map = decodePropertyMapAt(data, offset);
    if (!map) break;
    list.push_back(std::move(map->map));
    offset = map->nextOffset;
  }
  return list;
}

std::optional<Bytes> inflateZlib(ByteView data) {
  if (data.empty()) return Bytes{};
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  // Releases zlib's state on every return below, failures included.
  struct EndStream {
    z_stream* s;
    ~EndStream() { inflateEnd(s); }
  } endStream{&stream};

  // The cast only satisfies zlib's non-const input pointer; inflate does not write to its input.
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  Bytes out;
  // Guesses a fourfold expansion within bounds: 10 input bytes reserve 64, 1000 reserve 4000, and
  // 4 MiB reserve the 8 MiB cap.
  out.reserve(std::clamp(data.size() * 4, kMinInflateReserve, kMaxInflatedBytes));
  std::array<std::uint8_t, kInflateStepBytes> step;
  for (;;) {
    stream.next_out = step.data();
    stream.avail_out = static_cast<uInt>(step.size());
    int status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) return std::nullopt;
    std::size_t produced = step.size() - stream.avail_out;
    // Tested before the insert, so the output cannot pass the cap even by one step.
    if (out.size() + produced > kMaxInflatedBytes) return std::nullopt;
    out.insert(out.end(), step.begin(), step.begin() + static_cast<std::ptrdiff_t>(produced));
    if (status == Z_STREAM_END || (produced == 0 && stream.avail_in == 0)) return out;
  }
}

FrameSplitter::FrameSplitter(std::size_t maxFrameLength) : maxFrameLength_(maxFrameLength) {}

void FrameSplitter::append(ByteView bytes) {
  if (failed_ || bytes.empty()) return;
  // Drop the consumed front once it outweighs the tail, so each byte moves a
  // bounded number of times however the stream is cut into reads.
  if (head_ > 0 && head_ >= buffer_.size() - head_) {
    // With 100 bytes buffered and 60 consumed, 40 are moved; with only 40 consumed the front stays
    // until a later append.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  checkFront();
}

// Runs after every change of the front, so an oversized length is noticed as soon as its varint is
// complete, without waiting for the announced bytes.
void FrameSplitter::checkFront() {
  ByteView rest = ByteView(buffer_).subspan(head_);
  switch (lengthStateAt(rest)) {
    case LengthState::impossible:
      failed_ = true;
      break;
    case LengthState::readable:
      if (readVarint(rest)->value > maxFrameLength_) failed_ = true;
      break;
    case LengthState::needMore:
      break;
  }
}

std::optional<ByteView> FrameSplitter::nextFrame() {
  if (failed_) return std::nullopt;
  ByteView rest = ByteView(buffer_).subspan(head_);
  auto length = readVarint(rest);
  if (!length || rest.size() - length->size < length->value) return std::nullopt;
  ByteView frame = rest.first(length->size + length->value);
  // Only the head moves and the buffer is left alone, so the view stays good. checkFront then
  // judges the following frame: if that one is bad, this frame is still returned and the failure
  // shows from the next call on.
  head_ += frame.size();
  checkFront();
  return frame;
}

std::optional<Packet> FrameSplitter::nextPacket() {
  while (auto frame = nextFrame()) {
    auto packet = decodePacket(*frame);
    // nextFrame has already consumed the frame, so going on cannot meet the same bytes again.
    if (!packet) continue;
    if (auto unwrapped = unwrapPacket(std::move(*packet))) return unwrapped;
  }
  return std::nullopt;
}

}  // namespace vesk::im::NimProtocol
