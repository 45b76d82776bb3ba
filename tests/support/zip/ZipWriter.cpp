/*
 * Builds a ZIP archive in memory, front to back in one growing buffer. writeZip packs each entry
 * once, writes the local headers with their data, then the central directory, optional ZIP64
 * records and the end record. Each offset it reports is the buffer's size just before that part
 * was appended, so the order of the writes decides the offsets. An entry's central overrides
 * change the central directory alone; the local header and descriptor keep the computed values.
 */
#include "zip/ZipWriter.h"

#include <zlib.h>

#include <stdexcept>

namespace vesk::ziptest {
namespace {

constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
// Bit 3 of the general purpose flags, so the value is 8: CRC and sizes follow the data.
constexpr std::uint16_t kDescriptorFlag = 1 << 3;
constexpr std::uint16_t kVersion = 20;

// Low byte first, and bits above 16 are dropped: 0x12345 goes out as 45 23. The wider writers
// build on this, so they are little-endian too.
void put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(Bytes& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

void put64(Bytes& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

std::uint32_t size32(std::size_t size) { return static_cast<std::uint32_t>(size); }

struct Packed {
  Bytes data;
  std::uint16_t method;
  std::uint32_t crc;
};

Packed pack(const ZipEntry& entry) {
  // Explicit data wins over the deflate flag and is stored as it stands. The CRC still comes from
  // content, so replacing data alone gives an entry whose bytes and CRC disagree.
  Bytes data = entry.data ? *entry.data : entry.deflate ? deflateRaw(entry.content) : entry.content;
  return {std::move(data), entry.method.value_or(entry.deflate ? 8 : 0), crc32Of(entry.content)};
}

void writeLocal(Bytes& out, const ZipEntry& entry, const Packed& packed) {
  const Bytes name = bytesOf(entry.name);
  put32(out, entry.localSignature);
  put16(out, kVersion);
  put16(out, entry.dataDescriptor ? kDescriptorFlag : 0);
  put16(out, packed.method);
  put32(out, 0);  // time and date
  put32(out, entry.dataDescriptor ? 0 : packed.crc);
  put32(out, entry.dataDescriptor ? 0 : size32(packed.data.size()));
  put32(out, entry.dataDescriptor ? 0 : size32(entry.content.size()));
  put16(out, size32(name.size()));
  put16(out, size32(entry.localExtra.size()));
  append(out, name);
  append(out, entry.localExtra);
  append(out, packed.data);
  if (!entry.dataDescriptor) return;
  put32(out, kDescriptorSignature);
  put32(out, packed.crc);
  put32(out, size32(packed.data.size()));
  put32(out, size32(entry.content.size()));
}

// localOffset is where writeLocal began this entry; the entry's own localOffset, if set, takes its
// place.
void writeCentral(Bytes& out, const ZipEntry& entry, const Packed& packed, std::uint32_t localOffset) {
  const Bytes name = entry.centralNameBytes ? *entry.centralNameBytes : bytesOf(entry.name);
  put32(out, kCentralSignature);
  put16(out, kVersion);
  put16(out, kVersion);
  put16(out, entry.dataDescriptor ? kDescriptorFlag : 0);
  put16(out, packed.method);
  put32(out, 0);
  put32(out, entry.centralCrc.value_or(packed.crc));
  put32(out, entry.centralCompressedSize.value_or(size32(packed.data.size())));
  put32(out, entry.centralUncompressedSize.value_or(size32(entry.content.size())));
  // Changes the length field only. The whole name is still appended below, so a length that
  // differs from it shifts where a reader looks for the extra field and comment.
  put16(out, entry.centralNameLength.value_or(static_cast<std::uint16_t>(name.size())));
  put16(out, size32(entry.centralExtra.size()));
  put16(out, size32(entry.fileComment.size()));
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, 0);  // external attributes
  put32(out, entry.localOffset.value_or(localOffset));
  append(out, name);
  append(out, entry.centralExtra);
  append(out, entry.fileComment);
}

void writeZip64Records(Bytes& out, std::uint64_t count, std::uint64_t directorySize, std::uint64_t directoryOffset) {
  // Taken before the signature is written, because the locator further down must point back to the
  // record's first byte.
  const std::uint64_t recordOffset = out.size();
  put32(out, kZip64EndSignature);
  // Two versions of 2 bytes, two disk numbers of 4 and four 8-byte values: 4 + 8 + 32 = 44.
  put64(out, 44);  // the record's size after this field
  put16(out, 45);
  put16(out, 45);
  put32(out, 0);
  put32(out, 0);
  put64(out, count);
  put64(out, count);
  put64(out, directorySize);
  put64(out, directoryOffset);
  put32(out, kZip64LocatorSignature);
  put32(out, 0);
  put64(out, recordOffset);
  put32(out, 1);
}

}  // namespace

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes deflateRaw(const Bytes& content) {
  z_stream stream{};
  // Negative window bits make zlib leave out its header and checksum, which is the form ZIP
  // entries hold.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room to end
  // the stream and no loop is needed.
  Bytes out(deflateBound(&stream, static_cast<uLong>(content.size())));
  stream.next_in = const_cast<Bytef*>(content.data());
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // Cuts the buffer from the bound to the bytes produced. total_out is read before deflateEnd, and
  // the result is tested after it so that the stream is freed on failure too.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::uint32_t crc32Of(const Bytes& content) {
  return static_cast<std::uint32_t>(crc32_z(0, content.data(), content.size()));
}

ZipEntry ZipEntry::stored(std::string name, Bytes content) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.content = std::move(content);
  return entry;
}

ZipEntry ZipEntry::deflated(std::string name, Bytes content) {
  ZipEntry entry = stored(std::move(name), std::move(content));
  entry.deflate = true;
  return entry;
}

// One stored entry named "a" with 3 bytes of content takes 30 + 1 + 3 = 34 bytes, so
// directoryOffset is 34. Its central entry takes 46 + 1 = 47, so endRecordOffset is 81, and the
// file is 103 bytes long.
ZipLayout writeZip(const ZipArchive& archive) {
  ZipLayout layout;
  Bytes& out = layout.bytes;
  std::vector<Packed> packed;
  for (const ZipEntry& entry : archive.entries) {
    packed.push_back(pack(entry));
    layout.localOffsets.push_back(size32(out.size()));
    writeLocal(out, entry, packed.back());
  }
  layout.directoryOffset = size32(out.size());
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    layout.centralOffsets.push_back(size32(out.size()));
    writeCentral(out, archive.entries[i], packed[i], layout.localOffsets[i]);
  }
  // Measured before any ZIP64 records are appended, so they don't count towards the directory.
  const std::uint32_t directorySize = size32(out.size()) - layout.directoryOffset;
  const auto count = archive.count.value_or(static_cast<std::uint16_t>(archive.entries.size()));
  // An override changes what the records say, while layout.directoryOffset keeps the real
  // position.
  std::uint32_t directoryOffset = archive.directoryOffset.value_or(layout.directoryOffset);
  if (archive.zip64EndRecord) {
    writeZip64Records(out, count, directorySize, directoryOffset);
    // The ZIP64 record has the offset by now; the marker goes only into the plain end record.
    directoryOffset = 0xFFFFFFFF;
  }
  layout.endRecordOffset = size32(out.size());
  Bytes end = endRecord(count, directoryOffset, static_cast<std::uint16_t>(archive.comment.size()));
  // The directory's size, which the reader never reads.
  end[12] = static_cast<std::uint8_t>(directorySize);
  end[13] = static_cast<std::uint8_t>(directorySize >> 8);
  end[14] = static_cast<std::uint8_t>(directorySize >> 16);
  end[15] = static_cast<std::uint8_t>(directorySize >> 24);
  append(out, end);
  append(out, archive.comment);
  append(out, archive.trailing);
  return layout;
}

Bytes endRecord(std::uint16_t count, std::uint32_t directoryOffset, std::uint16_t commentLength) {
  Bytes out;
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  // The directory size, at byte 12 after the signature and four 16-bit fields. It stays 0 here,
  // and writeZip fills it in.
  put32(out, 0);
  put32(out, directoryOffset);
  put16(out, commentLength);
  return out;
}

}  // namespace vesk::ziptest
