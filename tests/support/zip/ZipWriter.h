// A small ZIP writer for tests and the development service. It writes what
// a sound archive holds (local headers, data, central directory, end record)
// and lets a test set every field to what a broken or odd archive holds.
//
//   ZipArchive archive;
//   archive.entries.push_back(ZipEntry::deflated("Gift.pag", bytes));
//   archive.entries.back().centralCrc = 0;          // a CRC that does not match
//   ZipLayout layout = writeZip(archive);            // layout.bytes is the file
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::ziptest {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text);
// Raw deflate (no zlib wrapper) at zlib's best compression.
Bytes deflateRaw(const Bytes& content);
std::uint32_t crc32Of(const Bytes& content);

struct ZipEntry {
  std::string name;
  Bytes content;  // what the entry unpacks to
  bool deflate = false;
  // Local CRC and sizes 0, and a descriptor (with signature) after the data.
  bool dataDescriptor = false;

  // Overrides; unset fields get what a sound archive holds.
  std::optional<Bytes> data;  // the bytes stored, in place of the packed content
  std::optional<std::uint16_t> method;
  std::optional<std::uint32_t> centralCrc;
  std::optional<std::uint32_t> centralCompressedSize;
  std::optional<std::uint32_t> centralUncompressedSize;
  std::optional<std::uint32_t> localOffset;  // the central entry's pointer to its local header
  std::optional<std::uint16_t> centralNameLength;
  std::optional<Bytes> centralNameBytes;  // in place of `name` in the central entry
  std::uint32_t localSignature = 0x04034b50;
  Bytes localExtra;
  Bytes centralExtra;
  Bytes fileComment;

  static ZipEntry stored(std::string name, Bytes content);
  static ZipEntry deflated(std::string name, Bytes content);
};

struct ZipArchive {
  std::vector<ZipEntry> entries;
  std::optional<std::uint16_t> count;  // both entry counts of the end record
  std::optional<std::uint32_t> directoryOffset;
  Bytes comment;   // the archive comment; its length is written as given, cut to 16 bits
  Bytes trailing;  // after the comment, outside the end record's count
  // A ZIP64 end record and locator before the end record, whose directory
  // offset then reads 0xFFFFFFFF, as `zip -fz` writes.
  bool zip64EndRecord = false;
};

struct ZipLayout {
  Bytes bytes;
  std::vector<std::uint32_t> localOffsets;
  std::vector<std::uint32_t> centralOffsets;
  std::uint32_t directoryOffset = 0;
  std::uint32_t endRecordOffset = 0;
};

ZipLayout writeZip(const ZipArchive& archive);

// An end record (22 bytes, no comment) with both counts `count`.
Bytes endRecord(std::uint16_t count, std::uint32_t directoryOffset, std::uint16_t commentLength = 0);

}  // namespace vesk::ziptest
