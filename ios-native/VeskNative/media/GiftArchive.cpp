/*
 * Digs one PAG animation out of a ZIP archive held in memory. unzipFirstPag finds the end record
 * from the back, walks the central directory it points to and hands a matching entry to readEntry,
 * which locates the data through the local header and unpacks it. Sizes and CRC come from the
 * central directory; the local header gives only its signature and the lengths of its two variable
 * fields. A damaged directory ends the search with none, while an entry whose data cannot be
 * located is skipped.
 */
#include "media/GiftArchive.h"

#include <zlib.h>

#include <algorithm>
#include <string_view>

#include "im/NimText.h"

namespace vesk::media::GiftArchive {
namespace {

constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kMaxCommentSize = 65535;
constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::size_t kInflateChunk = 4096;  // the least reserved for the output
constexpr std::size_t kMaxTurn = std::size_t{1} << 30;

// Every offset is a 64-bit sum of at most 32-bit fields, so none wraps; the
// callers test that what they read lies inside the archive.
std::uint16_t u16(ByteView bytes, std::uint64_t at) {
  // ZIP fields are little-endian: the bytes 34 12 (hex) give 0x1234.
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t u32(ByteView bytes, std::uint64_t at) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The end record nearest the end, searched for in the last 22 + 65,535 bytes.
std::optional<std::uint64_t> findEndRecord(ByteView archive) {
  const std::uint64_t length = archive.size();
  if (length < kEndRecordSize) return std::nullopt;
  const std::uint64_t lowest =
      length > kEndRecordSize + kMaxCommentSize ? length - kEndRecordSize - kMaxCommentSize : 0;
  // The test sees `at` before the decrement, so `lowest` itself is still tried and an unsigned
  // `at` cannot run below it. With 22 bytes, `at` starts at 1, offset 0 is read, and the loop
  // ends.
  for (std::uint64_t at = length - kEndRecordSize + 1; at-- > lowest;) {
    if (u32(archive, at) == kEndSignature) return at;
  }
  return std::nullopt;
}

bool endsInPag(std::string_view name) {
  constexpr std::string_view kSuffix = ".pag";
  if (name.size() < kSuffix.size()) return false;
  return std::equal(kSuffix.begin(), kSuffix.end(), name.end() - kSuffix.size(), [](char want, char have) {
    // Only the archive's letter is folded, and only in ASCII, so the result does not depend on the
    // locale.
    return want == (have >= 'A' && have <= 'Z' ? static_cast<char>(have - 'A' + 'a') : have);
  });
}

// The fields of a central header that unpacking needs. They are copied out before the walk moves
// on to the next header.
struct CentralEntry {
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t uncompressedSize = 0;
  std::uint32_t localOffset = 0;
};

// What one PAG entry gives: passed over (a later entry may answer), or the
// answer of the whole search.
struct EntryOutcome {
  bool passedOver = false;
  std::optional<Bytes> answer;
};

// Passes none through, so both unpacking paths can end here whether or not they produced bytes.
std::optional<Bytes> withMatchingCrc(std::optional<Bytes> bytes, std::uint32_t crc) {
  if (!bytes || crc32_z(0, bytes->data(), bytes->size()) != crc) return std::nullopt;
  return bytes;
}

EntryOutcome readEntry(ByteView archive, const CentralEntry& entry) {
  const std::uint64_t length = archive.size();
  const std::uint64_t local = entry.localOffset;
  if (local + kLocalHeaderSize > length || u32(archive, local) != kLocalSignature) return {true, {}};
  // The name and extra lengths are read again from the local header, since its extra field may
  // differ in length from the central one. With a header at 0, a 5-byte name and no extra field,
  // the data starts at 35.
  const std::uint64_t dataStart = local + kLocalHeaderSize + u16(archive, local + 26) + u16(archive, local + 28);
  const std::uint64_t dataEnd = dataStart + entry.compressedSize;
  if (dataEnd > length || entry.uncompressedSize > kMaxEntrySize) return {true, {}};
  const ByteView data = archive.subspan(dataStart, entry.compressedSize);
  if (entry.method == kStored) return {false, withMatchingCrc(Bytes(data.begin(), data.end()), entry.crc)};
  if (entry.method == kDeflated)
    return {false, withMatchingCrc(inflateRawDeflate(data, entry.uncompressedSize), entry.crc)};
  return {true, {}};
}

}  // namespace

std::optional<Bytes> unzipFirstPag(ByteView archive) {
  const std::optional<std::uint64_t> end = findEndRecord(archive);
  if (!end) return std::nullopt;
  const std::uint64_t length = archive.size();
  // The end record lies at least 22 bytes before the end, so these fixed offsets stay inside the
  // archive.
  const std::uint16_t count = u16(archive, *end + 10);
  std::uint64_t offset = u32(archive, *end + 16);
  for (std::uint16_t index = 0; index < count; ++index) {
    if (offset + kCentralHeaderSize > length || u32(archive, offset) != kCentralSignature) return std::nullopt;
    const CentralEntry entry{u16(archive, offset + 10), u32(archive, offset + 16), u32(archive, offset + 20),
                             u32(archive, offset + 24), u32(archive, offset + 42)};
    const std::uint64_t nameLength = u16(archive, offset + 28);
    if (offset + kCentralHeaderSize + nameLength > length) return std::nullopt;
    const ByteView nameBytes = archive.subspan(offset + kCentralHeaderSize, nameLength);
    const std::string_view name(reinterpret_cast<const char*>(nameBytes.data()), nameBytes.size());
    const bool isPag = im::NimText::isValidUtf8(name) && endsInPag(name);
    // Moves on before the entry is judged, so that `continue` and a passed-over entry both reach
    // the next header. A 9-byte name without extra field or comment gives a step of 55.
    offset += kCentralHeaderSize + nameLength + u16(archive, offset + 30) + u16(archive, offset + 32);
    if (!isPag) continue;
    EntryOutcome outcome = readEntry(archive, entry);
    if (!outcome.passedOver) return std::move(outcome.answer);
  }
  return std::nullopt;
}

std::optional<Bytes> inflateRawDeflate(ByteView data, std::uint64_t expectedSize) {
  z_stream stream{};
  // Negative window bits tell zlib to expect raw deflate data, with no header or checksum around
  // it.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
  // Inflated in place, up to the declared size; one byte of room beyond it
  // tells whether the stream holds more.
  Bytes output(static_cast<std::size_t>(std::max<std::uint64_t>(expectedSize, kInflateChunk)));
  std::uint8_t beyond = 0;
  ByteView unread = data;
  bool whole = false;
  for (;;) {
    // avail_in and avail_out are 32 bits wide: longer runs go in turns.
    if (stream.avail_in == 0 && !unread.empty()) {
      const std::size_t turn = std::min<std::size_t>(unread.size(), kMaxTurn);
      stream.next_in = const_cast<Bytef*>(unread.data());
      stream.avail_in = static_cast<uInt>(turn);
      unread = unread.subspan(turn);
    }
    // Cannot wrap, because the loop ends as soon as total_out exceeds expectedSize.
    const std::uint64_t room = expectedSize - stream.total_out;
    if (room > 0) {
      stream.next_out = output.data() + stream.total_out;
      stream.avail_out = static_cast<uInt>(std::min<std::uint64_t>(room, kMaxTurn));
    } else {
      stream.next_out = &beyond;
      stream.avail_out = 1;
    }
    const int result = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR: no progress is possible, the stream was cut short.
    if (result != Z_OK && result != Z_STREAM_END) break;
    // With 3 bytes expected and 5 in the stream, the first call fills the 3, the next puts one in
    // `beyond`, and the total of 4 stops the loop with `whole` still false.
    if (stream.total_out > expectedSize) break;
    if (result == Z_STREAM_END) {
      whole = true;
      break;
    }
  }
  const std::uint64_t produced = stream.total_out;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  // A stream that ends early but properly is accepted, so the buffer shrinks to what really came
  // out.
  output.resize(static_cast<std::size_t>(produced));
  return output;
}

}  // namespace vesk::media::GiftArchive
