// Frames, varints, property maps and lists, inflate limits, wrapped packets
// and the stream splitter, against golden bytes and the test service's codec.
#include <gtest/gtest.h>

#include "im/NimProtocol.h"
#include "imservice/ImTestCodec.h"

namespace vesk::im {
namespace {

namespace P = NimProtocol;
using imtest::Bytes;
using imtest::fromHex;
using imtest::toHex;

// ---- varints

TEST(NimVarint, EncodesLowBitsFirst) {
  // Each byte carries seven bits, lowest group first, with bit 7 set on all but the last. 300 is 2
  // * 128 + 44, so it gives 44 | 0x80 = AC and then 02. The largest 64-bit value takes ten bytes,
  // nine of seven bits and one of a single bit.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "8001"},
      {300, "AC02"},
      {0x7FFFFFFF, "FFFFFFFF07"},
      {0xFFFFFFFFFFFFFFFF, "FFFFFFFFFFFFFFFFFF01"},
  };
  for (const auto& [value, hex] : cases) EXPECT_EQ(toHex(P::encodeVarint(value)), hex) << value;
}

// The reader accepts less than the writer produces: encodeVarint takes a full 64-bit value, while
// readVarint gives nothing for a value of 2^31 or more. A limit is an offset into the data, not a
// count of bytes from the start offset.
TEST(NimVarint, ReadsAtMostFiveBytesBelowTwoToThe31) {
  struct Case {
    const char* hex;
    std::size_t offset;
    std::optional<std::size_t> limit;
    std::optional<std::pair<std::uint32_t, std::size_t>> expected;
  };
  // The fifth byte decides the range: 07 << 28 still fits below 2^31, while 08 << 28 is 2^31
  // itself. The expected size counts only the varint's own bytes, so AC02 read at offset 1 gives 2
  // and not the offset 3 where it ends.
  const Case cases[] = {
      {"00", 0, {}, {{0, 1}}},
      {"AC02", 0, {}, {{300, 2}}},
      {"FFFFFFFF07", 0, {}, {{0x7FFFFFFF, 5}}},
      {"8080808008", 0, {}, std::nullopt},    // 2^31
      {"FFFFFFFF0F", 0, {}, std::nullopt},    // 2^32 - 1
      {"808080808001", 0, {}, std::nullopt},  // six bytes
      {"8080808080", 0, {}, std::nullopt},    // five bytes, all with bit 7
      {"80", 0, {}, std::nullopt},            // cut
      {"", 0, {}, std::nullopt},
      {"AC02", 0, 1, std::nullopt},  // the limit cuts it
      {"AC02", 0, 9, {{300, 2}}},    // a limit past the end is the end
      {"00AC02", 1, {}, {{300, 2}}},
      {"00AC02", 3, {}, std::nullopt},  // offset at the end
      {"AC02", 1, 1, std::nullopt},     // offset at the limit
  };
  for (const Case& c : cases) {
    // The row's value and size are compared only when both sides hold one, because the ASSERT
    // below ends the test at the first row where just one of them does.
    auto read = P::readVarint(fromHex(c.hex), c.offset, c.limit);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.hex << " at " << c.offset;
    if (read) {
      EXPECT_EQ(read->value, c.expected->first) << c.hex;
      EXPECT_EQ(read->size, c.expected->second) << c.hex;
    }
  }
}

// ---- property maps and lists

TEST(NimProperties, WritesSortedEntriesWithoutEmptyValues) {
  struct Case {
    P::PropertyInput map;
    const char* hex;
  };
  // The count covers the entries really written, so three empty ones give 00. Numbers go out as
  // decimal text, which makes 0 the one-byte value 30 and not an empty value. Tag 1000 is itself a
  // varint, 7 * 128 + 104, hence E807. A length counts UTF-8 bytes: three for the single character
  // in the last row.
  const Case cases[] = {
      {{}, "00"},
      {{{1, ""}, {2, std::nullopt}, {3, std::optional<std::string>()}}, "00"},
      {{{13, "a"}, {1, "b"}, {1000, "c"}}, "03 0101 62 0D01 61 E807 01 63"},
      {{{6, 0}, {9, -1}, {7, 92110LL}}, "03 0601 30 0705 3932313130 0902 2D31"},
      {{{5, "中"}}, "01 0503 E4B8AD"},
  };
  // The expected hex passes through fromHex and toHex to lose the spaces that group its entries.
  for (const Case& c : cases) EXPECT_EQ(toHex(P::encodeProperties(c.map)), toHex(fromHex(c.hex)));
}

TEST(NimProperties, ReadsTruncatedAndOversizedMaps) {
  struct Case {
    const char* name;
    Bytes data;
    P::PropertyMap expected;
  };
  // A cut map keeps the entries completed before the cut: in the third row the last value
  // announces five bytes and has two, so tags 1 and 2 remain. A count over the limit gives an
  // empty map although a readable entry follows. Text that is not valid UTF-8 costs only its own
  // value: the tag stays with an empty string and reading goes on. C328 lacks a continuation byte
  // and EDA080 encodes a surrogate.
  const Case cases[] = {
      {"empty map", fromHex("00"), {}},
      {"no count", {}, {}},
      {"count 4097", imtest::concat({P::encodeVarint(4097), fromHex("0101 61")}), {}},
      {"third value cut", fromHex("03 0101 61 0201 62 0305 6364"), {{1, "a"}, {2, "b"}}},
      {"length cut", fromHex("02 0101 61 02"), {{1, "a"}}},
      {"later duplicate wins", fromHex("02 0101 61 0101 62"), {{1, "b"}}},
      {"invalid UTF-8 reads empty", fromHex("02 0102 C328 0203 EDA080"), {{1, ""}, {2, ""}}},
      {"overlong form reads empty", fromHex("01 0102 C0AF"), {{1, ""}}},
      {"four-byte text", fromHex("01 0104 F09F9880"), {{1, "\xF0\x9F\x98\x80"}}},
      {"empty value", fromHex("01 0100"), {{1, ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(P::decodeProperties(c.data), c.expected) << c.name;
}

// Each side's writer is read by the other side's reader, so an error made the same way in one
// codec's writer and reader still shows. Tag 1000 and the 300-byte value need two-byte varints for
// tag and length. The number 123456 must come back as the text "123456".
TEST(NimProperties, ReadsMapsRoundTripWithTheServiceCodec) {
  imtest::Map map = {{1, "appKey"}, {5, "123456"}, {1000, std::string(300, 't')}};
  EXPECT_EQ(P::decodeProperties(imtest::encodeMap(map)), map);
  auto back = imtest::decodeMap(P::encodeProperties({{1, "appKey"}, {5, 123456}, {1000, std::string(300, 't')}}));
  EXPECT_EQ(back, map);
}

// decodePropertyMapAt separates an unusable count, which gives nothing, from a map that breaks
// off, which gives its finished entries and an offset. Its largest count is 2048, whereas
// decodeProperties is tested with 4097 as too many.
TEST(NimProperties, MapAtAnOffsetReportsWhereReadingStopped) {
  struct Case {
    const char* name;
    const char* hex;
    std::size_t start;
    std::optional<std::pair<P::PropertyMap, std::size_t>> expected;
  };
  // Offsets are absolute. In the first row the count is at 1 and the two entries take bytes 2 to 4
  // and 5 to 7, so reading stops at 8, before the final FF. In the cut rows the first entry ends
  // at 4; a readable tag moves the offset to 5 and a readable length to 6. Count 2048 with no
  // entries behind it is still a map, an empty one.
  const Case cases[] = {
      {"whole map", "FF 02 0101 61 0201 62 FF", 1, {{{{1, "a"}, {2, "b"}}, 8}}},
      {"count 0", "00", 0, {{{}, 1}}},
      {"no count", "", 0, std::nullopt},
      {"count 2049", "8110", 0, std::nullopt},
      {"count 2048", "8010", 0, {{{}, 2}}},
      {"tag cut: offset at the tag", "02 0101 61 80", 0, {{{{1, "a"}}, 4}}},
      {"length cut: offset after the tag", "02 0101 61 02", 0, {{{{1, "a"}}, 5}}},
      {"value past the end: offset after the length", "02 0101 61 0205 62", 0, {{{{1, "a"}}, 6}}},
  };
  for (const Case& c : cases) {
    auto read = P::decodePropertyMapAt(fromHex(c.hex), c.start);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.name;
    if (read) {
      EXPECT_EQ(read->map, c.expected->first) << c.name;
      EXPECT_EQ(read->nextOffset, c.expected->second) << c.name;
    }
  }
}

TEST(NimProperties, ReadsListsUpToTheirCountOrTheEnd) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<P::PropertyMap> expected;
  };
  // The list's count is an upper bound, and bytes after the counted maps are ignored. A map that
  // breaks off is still added with what it has, here tag 2 before the lone tag 03. A map whose
  // count cannot be used, such as 8110 for 2049, adds no element and ends the list.
  const Case cases[] = {
      {"two maps", "02 01 0101 61 01 0201 62", {{{1, "a"}}, {{2, "b"}}}},
      {"count 0", "00 01 0101 61", {}},
      {"count 2049", "8110 01 0101 61", {}},
      {"no count", "", {}},
      {"fewer maps than counted", "03 01 0101 61", {{{1, "a"}}}},
      {"second map cut keeps its entries so far", "02 01 0101 61 02 0201 62 03", {{{1, "a"}}, {{2, "b"}}}},
      {"extra bytes after the counted maps", "01 00 01 0101 61", {{}}},
      {"a map that gives nothing ends the list", "02 01 0101 61 8110", {{{1, "a"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(P::decodePropertyList(fromHex(c.hex)), c.expected) << c.name;
}

TEST(NimProperties, ReadsTheServiceCodecsList) {
  std::vector<imtest::Map> maps = {{{1, "key"}, {2, "account"}}, {{4, "8.0.0"}, {1000, "token"}}};
  // The service's maps are copied into a vector of the type decodePropertyList returns, so that
  // the two can be compared directly.
  std::vector<P::PropertyMap> expected(maps.begin(), maps.end());
  EXPECT_EQ(P::decodePropertyList(imtest::encodeList(maps)), expected);
}

// ---- frames

TEST(NimFrame, MakesGoldenFrames) {
  // The leading varint L counts what follows it: service, command, two serial bytes, tag and body,
  // so 5 plus the body size. A body of 200 bytes gives L = 205, written CD01. The serial keeps its
  // low 16 bits, low byte first: 0x12345 becomes 4523.
  const std::pair<Bytes, const char*> cases[] = {
      {P::makePacket(13, 2, 0x1234, {}), "050D023412 00"},
      {P::makePacket(1, 2, 7, fromHex("AABB")), "07010207 0000AABB"},
      {P::makePacket(0x1FF, 0x102, 0x12345, {}, 0x103), "05FF024523 03"},  // each field cut to 8 bits
      {P::makePacket(1, 1, 0, Bytes(200, 0)), "CD01 0101000000"},
  };
  for (const auto& [frame, hex] : cases) {
    Bytes expected = fromHex(hex);
    // Only as many bytes as the golden hex has are compared, which lets the last row leave out its
    // 200 zeros. The frame must be at least that long for this range to be valid.
    EXPECT_EQ(toHex(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(expected.size()))),
              toHex(expected));
  }
}

// One row for decodePacket, shared by the plain, embedded and compressed tests. An expected value
// of nullopt means that the data must be refused.
struct DecodeCase {
  const char* name;
  Bytes data;
  bool embedded;
  std::optional<P::Packet> expected;
};

// Builds an expected packet by position: the tag comes before the result code, and size is the
// decoded frameSize, which includes the length varint.
P::Packet packet(int service, int command, int serial, int tag, int result, Bytes body, std::size_t size) {
  return P::Packet{service, command, serial, tag, result, std::move(body), size};
}

// Compares field by field, so a failure names the row and the differing field. A failed ASSERT
// leaves only this function, and the caller's loop goes on to the next row.
void expectDecodes(const DecodeCase& c) {
  auto decoded = P::decodePacket(c.data, c.embedded);
  ASSERT_EQ(decoded.has_value(), c.expected.has_value()) << c.name;
  if (!decoded) return;
  EXPECT_EQ(decoded->serviceId, c.expected->serviceId) << c.name;
  EXPECT_EQ(decoded->commandId, c.expected->commandId) << c.name;
  EXPECT_EQ(decoded->serial, c.expected->serial) << c.name;
  EXPECT_EQ(decoded->tag, c.expected->tag) << c.name;
  EXPECT_EQ(decoded->resultCode, c.expected->resultCode) << c.name;
  EXPECT_EQ(toHex(decoded->body), toHex(c.expected->body)) << c.name;
  EXPECT_EQ(decoded->frameSize, c.expected->frameSize) << c.name;
}

TEST(NimFrame, DecodesOrdinaryAndEmbeddedFrames) {
  // Tag bit 2 announces a two-byte result code, low byte first: 9301 is 0x0193 = 403. Without that
  // bit the result is 200. The code must lie within L, so L has to be at least 7 with it, even if
  // more bytes follow. An embedded frame needs only its five header bytes and takes the rest of
  // the data as body. Its frameSize is still the varint plus L, capped at the data's end: L = 2
  // gives 3, L = 7F gives 8.
  const DecodeCase cases[] = {
      {"plain", fromHex("06 0D07 0300 00 AA"), false, packet(13, 7, 3, 0, 200, fromHex("AA"), 7)},
      {"serial is little-endian", fromHex("05 0102 3412 00"), false, packet(1, 2, 0x1234, 0, 200, {}, 6)},
      {"result code", fromHex("08 0101 0000 02 9301 AA"), false, packet(1, 1, 0, 2, 403, fromHex("AA"), 9)},
      {"result code, empty body", fromHex("07 0101 0000 02 C800"), false, packet(1, 1, 0, 2, 200, {}, 8)},
      {"other tag bits ignored", fromHex("05 0101 0000 F8"), false, packet(1, 1, 0, 0xF8, 200, {}, 6)},
      {"bytes after the frame are not part of it", fromHex("06 0101 0000 00 AA BBCC"), false,
       packet(1, 1, 0, 0, 200, fromHex("AA"), 7)},
      {"tag 2 with L = 5", fromHex("05 0101 0000 02"), false, std::nullopt},
      {"tag 2 with L = 5, more bytes after", fromHex("05 0101 0000 02 C800 AA"), false, std::nullopt},
      {"tag 2 with L = 6", fromHex("06 0101 0000 02 C8"), false, std::nullopt},
      {"L = 4", fromHex("04 0101 0000"), false, std::nullopt},
      {"L = 0", fromHex("00"), false, std::nullopt},
      {"fewer than L bytes", fromHex("07 0101 0000 00 AA"), false, std::nullopt},
      {"no length", fromHex("80"), false, std::nullopt},
      {"empty", {}, false, std::nullopt},
      {"embedded: L is not checked", fromHex("02 0D07 0000 00 AABB"), true,
       packet(13, 7, 0, 0, 200, fromHex("AABB"), 3)},
      {"embedded: body runs to the end past L", fromHex("7F 0D07 0000 00 AABB"), true,
       packet(13, 7, 0, 0, 200, fromHex("AABB"), 8)},
      {"embedded: four bytes after the varint", fromHex("05 0D07 0000"), true, std::nullopt},
      {"embedded: result code", fromHex("00 0101 0000 02 9301"), true, packet(1, 1, 0, 2, 403, {}, 1)},
      {"embedded: result code cut", fromHex("00 0101 0000 02 93"), true, std::nullopt},
  };
  for (const DecodeCase& c : cases) expectDecodes(c);
}

// Makes an encoded 7/3 frame whose body is a size field and a zlib stream. Passing declared makes
// the size field state something other than the real size; after adds bytes behind the stream but
// still inside the frame.
Bytes compressedFrame(imtest::ByteView raw, std::optional<std::uint32_t> declared, std::optional<int> result = {},
                      Bytes after = {}) {
  imtest::ServerFrame frame{7, 3, 9, result, true, imtest::concat({imtest::compressedBody(raw, declared), after})};
  return frame.encode();
}

TEST(NimFrame, InflatesCompressedBodiesWithinTheirLimits) {
  const Bytes text = imtest::bytesOf(std::string(5000, 'x') + "end");
  const Bytes eightMiB(P::kMaxInflatedBytes, 0);
  const Bytes overEightMiB(P::kMaxInflatedBytes + 1, 0);
  const auto size = static_cast<std::uint32_t>(text.size());
  // Tag 1 marks a compressed body, and a result code makes it 3. The declared size must match the
  // inflated size exactly, so one more or one less than 5003 is refused, while spare bytes behind
  // the stream are not. The limit itself is allowed and one byte beyond it is not. A body under
  // four bytes cannot hold the size field.
  const DecodeCase cases[] = {
      {"declared size matches", compressedFrame(text, {}), false, packet(7, 3, 9, 1, 200, text, 0)},
      {"with a result code", compressedFrame(text, {}, 417), false, packet(7, 3, 9, 3, 417, text, 0)},
      {"declared one more", compressedFrame(text, size + 1), false, std::nullopt},
      {"declared one less", compressedFrame(text, size - 1), false, std::nullopt},
      {"extra bytes after the stream", compressedFrame(text, {}, {}, fromHex("DEADBEEF")), false,
       packet(7, 3, 9, 1, 200, text, 0)},
      {"exactly 8 MiB", compressedFrame(eightMiB, {}), false, packet(7, 3, 9, 1, 200, eightMiB, 0)},
      {"8 MiB and one byte", compressedFrame(overEightMiB, {}), false, std::nullopt},
      {"body shorter than the size field", imtest::ServerFrame{7, 3, 9, {}, true, fromHex("0100")}.encode(), false,
       std::nullopt},
      {"not zlib", imtest::ServerFrame{7, 3, 9, {}, true, fromHex("05000000 0102030405")}.encode(), false,
       std::nullopt},
      {"empty stream declared empty", imtest::ServerFrame{7, 3, 9, {}, true, fromHex("00000000")}.encode(), false,
       packet(7, 3, 9, 1, 200, {}, 0)},
  };
  // The loop copies each row because it changes it: the table gives 0 as frameSize, and the
  // encoded frame's real length, which depends on how well zlib packs the body, replaces it.
  for (DecodeCase c : cases) {
    if (c.expected) c.expected->frameSize = c.data.size();
    expectDecodes(c);
  }
}

TEST(NimInflate, HandlesEdgesOfTheStream) {
  const Bytes text = imtest::bytesOf("hello hello hello hello");
  const Bytes stream = imtest::compressedBody(text) /* size + zlib */;
  // inflateZlib takes the bare stream, so the four bytes of the size field are cut off first.
  const Bytes zlib(stream.begin() + 4, stream.end());
  EXPECT_EQ(P::inflateZlib({}), Bytes{});
  EXPECT_EQ(P::inflateZlib(zlib), text);
  EXPECT_EQ(P::inflateZlib(imtest::concat({zlib, fromHex("00112233")})), text);
  // A zlib stream ends with a four-byte checksum, so this cut leaves the compressed text whole and
  // loses part of the checksum. The result must be nothing, not the text without its check.
  EXPECT_EQ(P::inflateZlib(imtest::ByteView(zlib).first(zlib.size() - 3)), std::nullopt) << "cut stream";
  // A step that makes no bytes with no input left ends the stream: a bare
  // header inflates to nothing (the frame's size check then drops it).
  EXPECT_EQ(P::inflateZlib(fromHex("789C")), Bytes{});
  EXPECT_EQ(P::inflateZlib(imtest::bytesOf("not zlib at all")), std::nullopt);
  Bytes corrupt = zlib;
  // Every text byte still inflates here; just the final comparison fails, and that alone must
  // discard the output.
  corrupt[corrupt.size() - 1] ^= 0xFF;  // checksum
  EXPECT_EQ(P::inflateZlib(corrupt), std::nullopt);
}

TEST(NimInflate, StopsAnInflateBombAtEightMiB) {
  // 100 MiB of zeros pack into a small stream, so the size of the input says nothing about the
  // output. The limit has to act while inflating.
  const Bytes bomb = imtest::compressedZerosBody(100u << 20, 100u << 20);
  EXPECT_EQ(P::inflateZlib(imtest::ByteView(bomb).subspan(4)), std::nullopt);
  // The size field claims 1000 bytes for a stream of 100 MiB. The small claim must not get the
  // frame past the checks.
  imtest::ServerFrame lying{7, 3, 0, 200, true, imtest::compressedZerosBody(100u << 20, 1000)};
  EXPECT_EQ(P::decodePacket(lying.encode()), std::nullopt);
}

// ---- wrapped packets

TEST(NimWrapper, UnwrapsOnlyServiceFourCommandsWithMoreThanEightBytes) {
  const imtest::ServerFrame inner = imtest::ServerFrame::push(13, 7, imtest::encodeMap({{1, "hi"}}));
  struct Case {
    const char* name;
    imtest::ServerFrame frame;
    std::optional<std::pair<int, int>> delivered;  // service and command that come out
  };
  // A wrapper's body is eight bytes followed by an embedded frame. With exactly eight there is no
  // inner frame and the packet comes out as itself. With nine bytes of 01 the inner data is a
  // length and no header, so nothing comes out. The inner frame is read as embedded, which is why
  // L = 2 before a longer frame does no harm. Compression may sit on either layer.
  const Case cases[] = {
      {"4/1", imtest::wrap(inner, 1), {{13, 7}}},
      {"4/2", imtest::wrap(inner, 2), {{13, 7}}},
      {"4/10", imtest::wrap(inner, 10), {{13, 7}}},
      {"4/11", imtest::wrap(inner, 11), {{13, 7}}},
      {"4/3 is not a wrapper", imtest::wrap(inner, 3), {{4, 3}}},
      {"4/10 with 8 bytes is not unwrapped", {4, 10, 0, {}, false, Bytes(8, 1)}, {{4, 10}}},
      {"4/10 with 9 bytes, inner undecodable: dropped", {4, 10, 0, {}, false, Bytes(9, 1)}, std::nullopt},
      {"inner frame whose L lies", {4, 10, 0, {}, false, fromHex("0102030405060708 02 0D07 0000 00 AABB")},
       {{13, 7}}},
      {"compressed inner", imtest::wrap({13, 7, 0, {}, true, imtest::compressedBody(Bytes(100, 'z'))}), {{13, 7}}},
      {"compressed wrapper", {4, 10, 0, {}, true, imtest::compressedBody(imtest::wrap(inner).body)}, {{13, 7}}},
  };
  for (const Case& c : cases) {
    // The outer frame has to decode in every row, including the dropped one, which pins the loss
    // on unwrapPacket.
    auto outer = P::decodePacket(c.frame.encode());
    ASSERT_TRUE(outer) << c.name;
    auto delivered = P::unwrapPacket(*outer);
    ASSERT_EQ(delivered.has_value(), c.delivered.has_value()) << c.name;
    if (delivered) {
      EXPECT_EQ(std::make_pair(delivered->serviceId, delivered->commandId), *c.delivered) << c.name;
    }
  }
}

TEST(NimWrapper, InnerPacketKeepsItsBodyAndResult) {
  // Result 201 and the compression belong to the inner frame. After unwrapping, the body must
  // already be inflated, ready for decodeProperties, and the result must not be the wrapper's
  // default of 200.
  imtest::ServerFrame inner{13, 13, 0, 201, true, imtest::compressedBody(imtest::encodeMap({{9, "42"}}))};
  auto unwrapped = P::unwrapPacket(*P::decodePacket(imtest::wrap(inner, 10).encode()));
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->resultCode, 201);
  EXPECT_EQ(P::decodeProperties(unwrapped->body), (P::PropertyMap{{9, "42"}}));
}

// ---- the stream splitter

std::vector<P::Packet> drain(P::FrameSplitter& splitter) {
  // Takes packets until nextPacket gives nothing, which means either that more bytes are needed or
  // that the splitter has failed; failed() tells the two apart. Frames that are dropped do not end
  // the loop.
  std::vector<P::Packet> packets;
  while (auto packet = splitter.nextPacket()) packets.push_back(std::move(*packet));
  return packets;
}

TEST(NimSplitter, DeliversCoalescedFramesInOrder) {
  P::FrameSplitter splitter;
  // Both frames arrive in one append, and buffered() must be 0 afterwards: a leftover byte would
  // be taken for the start of the next length.
  splitter.append(imtest::concat({P::makePacket(1, 2, 1, {}), P::makePacket(13, 7, 2, fromHex("AA"))}));
  auto packets = drain(splitter);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].serial, 1);
  EXPECT_EQ(packets[1].serial, 2);
  EXPECT_EQ(splitter.buffered(), 0u);
}

TEST(NimSplitter, DeliversAFrameSplitOverThreeReadsOnceAfterTheThird) {
  // L is 305, written B102, so the first read ends inside the length itself. The second ends
  // inside the body, and the third brings the remaining 206 of the 307 bytes.
  const Bytes frame = P::makePacket(13, 7, 5, Bytes(300, 'm'));  // two-byte length
  P::FrameSplitter splitter;
  splitter.append(imtest::ByteView(frame).first(1));
  EXPECT_TRUE(drain(splitter).empty());
  splitter.append(imtest::ByteView(frame).subspan(1, 100));
  EXPECT_TRUE(drain(splitter).empty());
  splitter.append(imtest::ByteView(frame).subspan(101));
  auto packets = drain(splitter);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].body, Bytes(300, 'm'));
  EXPECT_TRUE(drain(splitter).empty());
}

TEST(NimSplitter, AnyCutOfTheStreamGivesTheSameFrames) {
  Bytes stream;
  // Body sizes run from 0 upwards in uneven steps below 400, so the stream mixes one-byte and
  // two-byte lengths. The step of 1 puts a cut at every possible place, and the step of 1000 can
  // bring several frames at once.
  for (int i = 0; i < 50; ++i) stream = imtest::concat({stream, P::makePacket(13, 7, i, Bytes(i * 37 % 400, 'a'))});
  for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    P::FrameSplitter splitter;
    std::vector<int> serials;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      // The last piece is shortened to what is left, since the stream's size need not be a
      // multiple of the step.
      splitter.append(imtest::ByteView(stream).subspan(at, std::min(step, stream.size() - at)));
      for (auto& packet : drain(splitter)) serials.push_back(packet.serial);
    }
    ASSERT_EQ(serials.size(), 50u) << step;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(serials[static_cast<std::size_t>(i)], i) << step;
  }
}

TEST(NimSplitter, DropsFramesThatDoNotDecodeOrUnwrap) {
  P::FrameSplitter splitter;
  // Each bad frame has a readable length, so the splitter knows where the next one starts and can
  // skip it. The wrapper at the end comes out as its inner 13/7 packet, which shows that
  // nextPacket unwraps as well as decodes.
  splitter.append(imtest::concat({
      fromHex("05 0101 0000 02"),                                  // tag 2 with L = 5
      imtest::ServerFrame{4, 10, 0, {}, false, Bytes(9, 1)}.encode(),  // undecodable wrapper
      imtest::ServerFrame{7, 3, 0, {}, true, fromHex("09000000 00")}.encode(),  // bad zlib
      imtest::wrap(imtest::ServerFrame::push(13, 7, fromHex("00"))).encode(),
  }));
  auto packets = drain(splitter);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].is(13, 7));
  EXPECT_FALSE(splitter.failed());
}

TEST(NimSplitter, FailsOnLengthsThatCanNeverBeRead) {
  struct Case {
    const char* name;
    Bytes stream;
    bool failed;
  };
  const Bytes good = P::makePacket(1, 2, 1, {});
  // A length that later bytes could still complete is a wait: after four bytes with bit 7 a fifth
  // may end the varint. After five such bytes, or at 2^31 or more, none can. 16 MiB is the largest
  // L accepted by default.
  const Case cases[] = {
      {"five bytes with bit 7", fromHex("8080808080"), true},
      {"value 2^31", fromHex("8080808008"), true},
      {"four bytes with bit 7: wait for more", fromHex("80808080"), false},
      {"announces 16 MiB + 1", P::encodeVarint((16u << 20) + 1), true},
      {"announces exactly 16 MiB: wait for it", P::encodeVarint(16u << 20), false},
      {"after a whole frame", imtest::concat({good, fromHex("FFFFFFFF7F")}), true},
  };
  for (const Case& c : cases) {
    P::FrameSplitter splitter;
    splitter.append(c.stream);
    drain(splitter);
    EXPECT_EQ(splitter.failed(), c.failed) << c.name;
  }
}

TEST(NimSplitter, DeliversFramesBeforeABadLengthThenStaysFailed) {
  P::FrameSplitter splitter;
  // Once a length cannot be read there is no telling where the next frame begins, so the good
  // frame with serial 2 behind it is never delivered. Later data does not restart the splitter
  // either.
  splitter.append(imtest::concat({P::makePacket(1, 2, 1, {}), fromHex("8080808080"), P::makePacket(1, 2, 2, {})}));
  auto packets = drain(splitter);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].serial, 1);
  EXPECT_TRUE(splitter.failed());
  splitter.append(P::makePacket(1, 2, 3, {}));
  EXPECT_TRUE(drain(splitter).empty());
}

TEST(NimSplitter, HonoursASmallerLimit) {
  P::FrameSplitter splitter(100);
  // The limit applies to L and not to the whole frame: this one takes 101 bytes with its length
  // byte and still passes.
  splitter.append(P::makePacket(1, 2, 1, Bytes(95, 0)));  // L = 100
  EXPECT_EQ(drain(splitter).size(), 1u);
  splitter.append(P::makePacket(1, 2, 1, Bytes(96, 0)));  // L = 101
  // failed() holds right after the append, with no call of nextPacket in between.
  EXPECT_TRUE(splitter.failed());
}

// Serials stay within the positive range of 16 signed bits. The wrap goes to 1, so 0 never follows
// another serial.
TEST(NimSerial, RunsFromOneTo32767AndWraps) {
  EXPECT_EQ(P::nextSerial(1), 2);
  EXPECT_EQ(P::nextSerial(32766), 32767);
  EXPECT_EQ(P::nextSerial(32767), 1);
}

}  // namespace
}  // namespace vesk::im
