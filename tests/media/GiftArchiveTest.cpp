// The gift archive reader over archives made by the test ZIP writer, one
// Info-ZIP archive, and raw deflate streams.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <optional>

#include "media/GiftArchive.h"
#include "zip/ZipWriter.h"

// The largest single allocation made through operator new, to see how far
// an inflate went before it gave up. GCC takes the replaced pair for a
// mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Feeds unzipFirstPag archives built in memory, mostly from a table that pairs a builder with the
// expected bytes or no answer, then one read from disk. Entries of one archive carry different
// contents, so the bytes that come back tell which entry was chosen. The last tests cut deflate
// data short and let an entry inflate far beyond its declared size. For the latter, the replaced
// operator new keeps the largest request in this process-wide mark, which has to be reset right
// before the measured call.
std::atomic<std::size_t> largestAllocation{0};
}

// Keeps a running maximum without a lock: a failed exchange reloads seen, so the loop ends once
// this size is stored or a larger one is found. The default array form forwards here and is
// counted too; direct calls to malloc are not.
void* operator new(std::size_t size) {
  std::size_t seen = largestAllocation.load();
  while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
  }
  // malloc may return null for 0 bytes, but operator new must return a usable pointer, so one byte
  // is requested instead.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both the plain and the sized delete have to hand it to free.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using vesk::media::GiftArchive::Bytes;
using vesk::media::GiftArchive::inflateRawDeflate;
using vesk::media::GiftArchive::unzipFirstPag;
using namespace vesk::ziptest;

// Each byte depends on its position and the seed, modulo 256: with seed 1, byte 0 is 1, byte 1 is
// 8 and byte 13 is 1 + 91 + 1 = 93. Another seed shifts all bytes by the same amount, so two fills
// differ at each shared position.
Bytes filled(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 13);
  return bytes;
}

// These contents must stay above kCases, which copies them into its expected answers while the
// file's globals are initialised in order.
const Bytes kPag = filled(3000, 1);
const Bytes kOther = filled(2000, 2);
const Bytes kText = bytesOf("not an animation");

Bytes zip(const ZipArchive& archive) { return writeZip(archive).bytes; }
Bytes zip(std::vector<ZipEntry> entries) { return zip(ZipArchive{.entries = std::move(entries)}); }

ZipEntry withMethod(ZipEntry entry, std::uint16_t method) {
  entry.method = method;
  return entry;
}

// An archive whose comment holds a second end record, pointing at a
// directory of its own that lists only the second entry.
Bytes laterEndRecordInComment() {
  ZipArchive archive{.entries = {ZipEntry::stored("a.pag", kPag), ZipEntry::stored("b.pag", kOther)}};
  // Written once without the comment just to learn where the second central header lies. The
  // comment comes after the directory, so adding it does not move that offset.
  const ZipLayout plain = writeZip(archive);
  archive.comment = bytesOf("note: ");
  // Claims one entry, starting at the header of b.pag. The table expects kOther, so the record
  // nearest the end of the archive is the one that counts.
  const Bytes inner = endRecord(1, plain.centralOffsets[1]);
  archive.comment.insert(archive.comment.end(), inner.begin(), inner.end());
  return zip(archive);
}

// A ZIP comment holds at most 65,535 bytes and the end record itself takes 22, so the record
// starts at most 65,557 bytes from the end. One trailing byte pushes it to 65,558, where it is no
// longer found.
Bytes withComment(std::size_t commentSize, std::size_t trailingSize) {
  return zip(ZipArchive{.entries = {ZipEntry::stored("g.pag", kPag)},
                        .comment = Bytes(commentSize, 'c'),
                        .trailing = Bytes(trailingSize, 't')});
}

Bytes corruptDeflate(const Bytes& content) {
  Bytes data = deflateRaw(content);
  data[0] = 0xFF;  // block type 3: reserved, an error
  return data;
}

// With 0xFFFFFFF0, adding the 30 bytes of a local header in 32 bits would wrap to 14 and seem to
// lie inside the archive. The entry must be passed over for b.pag.
Bytes localOffsetOf(std::uint32_t offset) {
  ZipEntry wrapping = ZipEntry::stored("a.pag", kOther);
  wrapping.localOffset = offset;
  return zip({wrapping, ZipEntry::stored("b.pag", kPag)});
}

// In 32 bits, adding 0xFFFFFFF0 is the same as subtracting 16, so a wrapped end of data would fall
// before its start and pass a plain bounds check.
Bytes compressedSizeOf(std::uint32_t size) {
  ZipEntry wrapping = ZipEntry::stored("a.pag", kOther);
  wrapping.centralCompressedSize = size;
  return zip({wrapping, ZipEntry::stored("b.pag", kPag)});
}

// The archive is a function so that it is built while its case runs, under that case's trace. An
// empty answer means the reader must return nothing.
struct Case {
  const char* name;
  std::function<Bytes()> archive;
  std::optional<Bytes> answer;
};

// The first case is one byte shorter than the 22-byte end record. Cases with a second PAG entry
// show whether a bad first one is passed over or ends the search.
const Case kCases[] = {
    {"21 bytes", [] { return Bytes(21, 0); }, std::nullopt},
    {"an end record alone, count 0", [] { return zip(ZipArchive{}); }, std::nullopt},
    {"a comment of 65,535 bytes", [] { return withComment(65535, 0); }, kPag},
    {"the end record 65,558 bytes from the end", [] { return withComment(65535, 1); }, std::nullopt},
    {"a later end record in the comment", laterEndRecordInComment, kOther},
    {"a text entry, then GIFT.PAG",
     [] {
       return zip({ZipEntry::stored("readme.txt", kText), ZipEntry::deflated("Gift.PAG", kPag)});
     },
     kPag},
    {"a CP437 name, then a valid one",
     [] {
       // 0x82 is a continuation byte with no lead byte before it, so the name is not valid UTF-8
       // and the entry is passed over despite its ending.
       ZipEntry cp437 = ZipEntry::stored("caf\x82.pag", kOther);
       return zip({cp437, ZipEntry::stored("cafe.pag", kPag)});
     },
     kPag},
    {"overlong, surrogate and above-U+10FFFF names are no names",
     [] {
       // In order: an overlong form of the dot, the surrogate U+D800, and U+110000, one past the
       // last code point. Only the fourth name, with U+2728, is valid UTF-8.
       return zip({ZipEntry::stored("\xC0\xAE.pag", kOther), ZipEntry::stored("\xED\xA0\x80.pag", kOther),
                   ZipEntry::stored("\xF4\x90\x80\x80.pag", kOther), ZipEntry::stored("\xE2\x9C\xA8.pag", kPag)});
     },
     kPag},
    {"names that climb out are names like any other",
     [] {
       return zip({ZipEntry::stored("../../x.pag", kPag), ZipEntry::stored("/abs/x.pag", kOther)});
     },
     kPag},
    {"an absolute name", [] { return zip({ZipEntry::stored("/abs/x.pag", kPag)}); }, kPag},
    {"a bad local signature, then a second",
     [] {
       ZipEntry bad = ZipEntry::stored("a.pag", kOther);
       bad.localSignature = 0x04034b51;
       return zip({bad, ZipEntry::stored("b.pag", kPag)});
     },
     kPag},
    {"data past the end, then a second",
     [] {
       ZipEntry longer = ZipEntry::stored("a.pag", kOther);
       // Claims 1 MiB for an entry of 2,000 bytes, which runs past the end of this small archive.
       longer.centralCompressedSize = 1 << 20;
       return zip({longer, ZipEntry::stored("b.pag", kPag)});
     },
     kPag},
    {"method 12, then a deflated one",
     [] {
       // Method 12 is neither stored (0) nor deflate (8), so the entry is passed over instead of
       // ending the search.
       return zip({withMethod(ZipEntry::stored("a.pag", kOther), 12), ZipEntry::deflated("b.pag", kPag)});
     },
     kPag},
    {"corrupt deflate data ends the search",
     [] {
       // Unlike an unsupported method or a bad header, data that fails to inflate ends the search,
       // so the intact b.pag is not returned.
       ZipEntry corrupt = ZipEntry::deflated("a.pag", kOther);
       corrupt.data = corruptDeflate(kOther);
       return zip({corrupt, ZipEntry::stored("b.pag", kPag)});
     },
     std::nullopt},
    {"uncompressed size 20,971,521 is passed over",
     [] {
       ZipEntry big = ZipEntry::stored("a.pag", kOther);
       // The limit is 20 MiB, 20 * 1024 * 1024 = 20,971,520 bytes; this is one byte above it.
       big.centralUncompressedSize = 20971521;
       return zip({big, ZipEntry::stored("b.pag", kPag)});
     },
     kPag},
    {"uncompressed size 20,971,520 is read",
     [] {
       ZipEntry big = ZipEntry::stored("a.pag", kPag);
       // Exactly at the limit the entry is taken. Being stored, it comes back with its actual
       // 3,000 bytes whatever the declared size says.
       big.centralUncompressedSize = 20971520;
       return zip({big, ZipEntry::stored("b.pag", kOther)});
     },
     kPag},
    {"stored with a data descriptor",
     [] {
       ZipEntry entry = ZipEntry::stored("a.pag", kPag);
       entry.dataDescriptor = true;
       return zip({entry});
     },
     kPag},
    {"deflated with a data descriptor",
     [] {
       ZipEntry entry = ZipEntry::deflated("a.pag", kPag);
       entry.dataDescriptor = true;
       return zip({entry});
     },
     kPag},
    {"a local extra field longer than the central one",
     [] {
       ZipEntry entry = ZipEntry::deflated("a.pag", kPag);
       // The data starts after the local extra field: 30 + 5 + 300 = 335 bytes into the entry.
       // Using the central length of 4 would start 296 bytes too early.
       entry.localExtra = Bytes(300, 'L');
       entry.centralExtra = Bytes(4, 'C');
       return zip({entry});
     },
     kPag},
    {"trailing bytes after the deflate stream",
     [] {
       ZipEntry entry = ZipEntry::deflated("a.pag", kPag);
       entry.data = deflateRaw(kPag);
       // The stream marks its own last block, so the 64 bytes behind it must neither be added to
       // the result nor make the entry fail.
       entry.data->insert(entry.data->end(), 64, 0xAB);
       return zip({entry});
     },
     kPag},
    {"a flipped byte in a stored entry",
     [] {
       ZipEntry entry = ZipEntry::stored("a.pag", kPag);
       entry.data = kPag;
       (*entry.data)[100] ^= 0x01;
       // The intact second entry shows that a checksum mismatch ends the search instead of moving
       // it on.
       return zip({entry, ZipEntry::stored("b.pag", kOther)});
     },
     std::nullopt},
    {"a CRC that does not match a deflated entry",
     [] {
       ZipEntry entry = ZipEntry::deflated("a.pag", kPag);
       entry.centralCrc = crc32Of(kPag) ^ 1;
       return zip({entry});
     },
     std::nullopt},
    {"a directory offset beyond the data",
     [] { return zip(ZipArchive{.entries = {ZipEntry::stored("a.pag", kPag)}, .directoryOffset = 0x00FFFFFF}); },
     std::nullopt},
    {"a central name running past the end",
     [] {
       ZipEntry entry = ZipEntry::stored("a.pag", kPag);
       entry.centralNameLength = 0xFFFF;
       return zip({entry});
     },
     std::nullopt},
    {"a count above the entries, no PAG among them",
     [] {
       // Where a third header is promised the end record follows, so the reader has to stop there
       // without an answer.
       return zip(
           ZipArchive{.entries = {ZipEntry::stored("a.txt", kText), ZipEntry::stored("b.bin", kOther)}, .count = 5});
     },
     std::nullopt},
    {"a count that stops before the PAG entry",
     [] {
       // The count of 1 covers only a.txt, so b.pag is never reached although its header is there.
       return zip(
           ZipArchive{.entries = {ZipEntry::stored("a.txt", kText), ZipEntry::stored("b.pag", kPag)}, .count = 1});
     },
     std::nullopt},
    {"a local offset of 0xFFFFFFF0", [] { return localOffsetOf(0xFFFFFFF0); }, kPag},
    {"a compressed size of 0xFFFFFFF0", [] { return compressedSizeOf(0xFFFFFFF0); }, kPag},
    {"ZIP64 placeholder sizes with a ZIP64 extra field",
     [] {
       ZipEntry entry = ZipEntry::stored("a.pag", kOther);
       entry.centralCompressedSize = 0xFFFFFFFF;
       entry.centralUncompressedSize = 0xFFFFFFFF;
       // Field id 0x0001 and length 0x0010, both little-endian: the 16 bytes are the two 64-bit
       // sizes added below. 2,000 is 0x7D0, so each starts with D0 07. The expected answer is
       // b.pag, so these sizes do not rescue the entry.
       entry.centralExtra = {0x01, 0x00, 0x10, 0x00};
       for (std::uint64_t size : {std::uint64_t{2000}, std::uint64_t{2000}}) {
         for (int shift = 0; shift < 64; shift += 8)
           entry.centralExtra.push_back(static_cast<std::uint8_t>(size >> shift));
       }
       return zip({entry, ZipEntry::stored("b.pag", kPag)});
     },
     kPag},
    {"a ZIP64 end record, then an end record with offset 0xFFFFFFFF",
     [] { return zip(ZipArchive{.entries = {ZipEntry::stored("a.pag", kPag)}, .zip64EndRecord = true}); },
     std::nullopt},
};

TEST(GiftArchive, AnswersTheFirstUsablePagEntry) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes archive = c.archive();
    const std::optional<Bytes> answer = unzipFirstPag(archive);
    // Must stop the test on a mismatch, because the comparison below dereferences both optionals.
    ASSERT_EQ(answer.has_value(), c.answer.has_value());
    if (answer) {
      EXPECT_TRUE(*answer == *c.answer);
    }
  }
}

TEST(GiftArchive, ReadsAnInfoZipArchive) {
  auto read = [](const char* name) {
    std::ifstream file(std::string(VESK_CROSSCHECK_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
  };
  const Bytes expected = read("Gift.PAG");
  // A file that cannot be opened reads as empty, so this check keeps two missing files from being
  // mistaken for a match.
  ASSERT_GT(expected.size(), 1024u);
  const std::optional<Bytes> answer = unzipFirstPag(read("crosscheck.zip"));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer == expected);
}

// Every cut of one entry's deflate data, with the central size telling the
// cut length: none may pass for the whole entry.
TEST(GiftArchive, RefusesEveryCutOfAnEntry) {
  const Bytes content = filled(5000, 3);
  const Bytes whole = deflateRaw(content);
  // Runs from no data at all to one byte short of the whole stream.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    ZipEntry entry = ZipEntry::deflated("a.pag", content);
    entry.data = Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(unzipFirstPag(zip({entry})));
    EXPECT_FALSE(inflateRawDeflate(*entry.data, content.size()));
  }
  // The uncut stream passes, so the refusals above come from the cuts and not from the content or
  // the size.
  EXPECT_TRUE(inflateRawDeflate(whole, content.size()));
}

TEST(GiftArchive, InflateStopsAtTheDeclaredSize) {
  const Bytes zeros(100u << 20, 0);
  ZipEntry bomb = ZipEntry::deflated("a.pag", zeros);
  bomb.centralUncompressedSize = 5000;
  const Bytes archive = zip({bomb});
  // 100 MiB of zeros shrink to well under 200 KiB, so the archive itself cannot account for a
  // large allocation.
  ASSERT_LT(archive.size(), 200u << 10);

  // Reset only now, since creating the zeros has already requested 100 MiB in one piece.
  largestAllocation = 0;
  EXPECT_FALSE(unzipFirstPag(archive));
  // 64 KiB leaves ample room for the declared 5,000 bytes and for working buffers, yet is far
  // below what inflating everything would take.
  EXPECT_LT(largestAllocation.load(), std::size_t{64} << 10) << "inflated far past the declared size";

  const Bytes content = filled(5001, 4);
  // A single byte beyond the declared size is enough to refuse the stream, while the exact size is
  // accepted.
  EXPECT_FALSE(inflateRawDeflate(deflateRaw(content), 5000));
  EXPECT_TRUE(inflateRawDeflate(deflateRaw(content), 5001));
}

}  // namespace
