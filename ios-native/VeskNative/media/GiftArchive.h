// The reader of the ZIP archives that gift animations come in: finds the
// first entry whose name ends in ".pag" (any letter case) and answers its
// bytes, stored or deflated. Pure functions of their input, safe from any
// thread.
//
// It reads only what it needs of the end record, the central directory and
// the chosen entry's local header, in memory; ZIP64 records are not
// understood (their placeholder values fail the bounds tests or the cap).
// An entry's bytes are answered only when they are whole: the deflate
// stream reached its end, no more came out than the central uncompressed
// size says, and their CRC-32 equals the central entry's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vesk::media::GiftArchive {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The largest central uncompressed size of an entry that is read (20 MiB).
inline constexpr std::uint64_t kMaxEntrySize = 20971520;

// The bytes of the first usable PAG entry, or none. Entries with another
// method than stored (0) or deflate (8), a wrong local signature, data
// outside the archive or a size above the cap are passed over; a PAG entry
// that cannot be unpacked or fails its CRC ends the search.
std::optional<Bytes> unzipFirstPag(ByteView archive);

// Raw deflate data (no zlib or gzip wrapper) to its bytes, or none when the
// data is not a whole deflate stream or would unpack to more than
// `expectedSize` bytes. Input after the end of the stream is ignored.
std::optional<Bytes> inflateRawDeflate(ByteView data, std::uint64_t expectedSize);

}  // namespace vesk::media::GiftArchive
