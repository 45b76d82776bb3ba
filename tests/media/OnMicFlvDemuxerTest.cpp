/*
 * Feeds hand-built FLV bytes to the demuxer and compares the raw audio it appends to the output:
 * AAC frames behind ADTS headers, MP3 data bare, and a body that isn't FLV unchanged. How the
 * bytes are cut into chunks matters as much as the bytes, because an unfinished header or tag is
 * buffered between feeds. State has two lifetimes: startStream drops the buffer and expects a
 * header again, while startRecording resets the AAC parameters and the MP3 flag. The last test
 * replaces the crafted bytes with a fixture file and its reference output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "OnMicFlv.h"
#include "media/OnMicFlvDemuxer.h"

namespace {

using vesk::media::OnMicFlvDemuxer;
using namespace vesk::testing::flv;
using Config = OnMicFlvDemuxer::AacConfig;

// The expected output for one AAC frame. The header comes from the demuxer's own builder, so it is
// the row "a 200-byte frame", with its seven literal bytes, that pins the header itself.
Bytes adts(std::size_t frameSize, Config config = {}) {
  auto head = OnMicFlvDemuxer::buildAdtsHeader(frameSize, config.profile, config.freqIdx, config.channels);
  return Bytes(head.begin(), head.end()) + filled(frameSize);
}

struct Fed {
  Bytes out;
  std::vector<bool> progressed;
};

Fed feedAll(OnMicFlvDemuxer& demuxer, const std::vector<Bytes>& chunks) {
  Fed fed;
  for (const Bytes& chunk : chunks) fed.progressed.push_back(demuxer.feed(chunk, fed.out));
  return fed;
}

TEST(OnMicFlvDemuxer, TurnsCraftedStreamsIntoRawAudio) {
  const Bytes frame200 = aacFrame(200);
  const Bytes twoFrames = header() + frame200 + tag(18, filled(40)) + tag(9, filled(30)) + aacFrame(10);
  const Bytes hugeSize = tag(8, {0xAF, 1}, 0x800001);
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    Bytes expected;
    // Left empty, the parameters go unchecked; the MP3 flag and the buffered count are checked in
    // every row.
    std::optional<Config> config = std::nullopt;
    bool mp3 = false;
    std::size_t buffered = 0;
  };
  // Some numbers: a data offset of 20 needs 20 + 4 bytes, so 23 wait. A 2-byte tag declaring
  // 0x800000 stays buffered as 11 + 2 + 4 = 17 bytes. ADTS keeps the frame length, header
  // included, in 13 bits, so 8184 + 7 = 8191 is the largest that fits. Config 12 10 is the bits
  // 00010 0100 0010: object type 2 gives profile 1, then frequency index 4 and 2 channels. In 17
  // 80 the index is 15 and the channel count 0, so both keep their earlier values.
  const Case cases[] = {
      {"12 bytes of FLV", {prefix(header(), 12)}, {}, {}, false, 12},
      {"data offset 0 drops 13 bytes", {header(0) + aacFrame(5)}, adts(5)},
      {"data offset 20 waits for 24 bytes", {prefix(header(20), 23)}, {}, {}, false, 23},
      {"data offset 20, then a frame", {header(20), aacFrame(5)}, adts(5)},
      {"data offset 65536 waits", {prefix(header(65536), 4000)}, {}, {}, false, 4000},
      {"data offset 65537 passes through",
       {prefix(header(65537), 13), {1, 2}},
       prefix(header(65537), 13) + Bytes{1, 2}},
      {"script and video tags are skipped whole", {twoFrames}, adts(200) + adts(10)},
      {"a tag split over 2 chunks",
       {Bytes(twoFrames.begin(), twoFrames.begin() + 100), Bytes(twoFrames.begin() + 100, twoFrames.end())},
       adts(200) + adts(10)},
      {"a tag split over 3 chunks",
       {Bytes(twoFrames.begin(), twoFrames.begin() + 30), Bytes(twoFrames.begin() + 30, twoFrames.begin() + 31),
        Bytes(twoFrames.begin() + 31, twoFrames.end())},
       adts(200) + adts(10)},
      {"size 0x800000 waits", {header() + tag(8, {0xAF, 1}, 0x800000)}, {}, {}, false, 17},
      {"size 0x800001 empties the buffer", {header() + hugeSize}, {}, {}, false, 0},
      {"a 200-byte frame", {header() + frame200}, Bytes{0xFF, 0xF1, 0x50, 0x80, 0x19, 0xFF, 0xFC} + filled(200)},
      {"an 8184-byte frame", {header() + aacFrame(8184)}, adts(8184)},
      {"an 8185-byte frame is skipped", {header() + aacFrame(8185) + aacFrame(3)}, adts(3)},
      {"raw AAC packet of size 2", {header() + aacTag(1, {})}, {}},
      {"sound format 11", {header() + tag(8, Bytes{0xB6, 1} + filled(20))}, {}},
      {"AAC packet type 2", {header() + aacTag(2, filled(20))}, {}},
      {"audio tags of size 0 and 1", {header() + tag(8, {}) + tag(8, {0x2F})}, {}},
      {"config 12 10", {header() + aacConfig(0x12, 0x10)}, {}, Config{1, 4, 2}},
      {"config 13 90", {header() + aacConfig(0x13, 0x90)}, {}, Config{1, 7, 2}},
      {"config 17 80 sets the profile only",
       {header() + aacConfig(0x0B, 0x88) + aacConfig(0x17, 0x80)},
       {},
       Config{1, 7, 1}},
      {"a one-byte config", {header() + aacConfig(0x0B, 0x88) + aacTag(0, {0x12})}, {}, Config{0, 7, 1}},
      {"config 12 08 gives one channel",
       {header() + aacConfig(0x12, 0x08) + aacFrame(4)},
       adts(4, {1, 4, 1}),
       Config{1, 4, 1}},
      {"an MP3 tag of size 418", {header() + mp3Tag(418)}, filled(417, 0x40), {}, true},
      {"ID3 passes through",
       {Bytes{0x49, 0x44, 0x33} + filled(20), Bytes{'F', 'L', 'V'} + filled(3)},
       Bytes{0x49, 0x44, 0x33} + filled(20) + Bytes{'F', 'L', 'V'} + filled(3)},
      {"ADTS passes through", {Bytes{0xFF, 0xF1} + filled(11), {7}}, Bytes{0xFF, 0xF1} + filled(11) + Bytes{7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnMicFlvDemuxer demuxer;
    demuxer.startRecording();
    const Fed fed = feedAll(demuxer, c.chunks);
    EXPECT_EQ(fed.out, c.expected);
    EXPECT_EQ(demuxer.isMp3Stream(), c.mp3);
    EXPECT_EQ(demuxer.bufferedBytes(), c.buffered);
    if (c.config) {
      EXPECT_EQ(demuxer.aacConfig(), *c.config);
    }
  }
}

TEST(OnMicFlvDemuxer, ReportsProgressExceptWhileTheHeaderWaits) {
  OnMicFlvDemuxer demuxer;
  const Bytes head = header();
  // Parentheses matter: these are three bytes of value 8, too few for an 11-byte tag header, while
  // braces would give the two bytes 3 and 8.
  const Bytes partialTag(3, 8);
  const Fed fed =
      feedAll(demuxer, {Bytes(head.begin(), head.begin() + 12), Bytes(head.begin() + 12, head.end()), partialTag});
  // Once the 13th byte completes the header, feed returns true even for a partial tag that yields
  // no audio.
  EXPECT_EQ(fed.progressed, (std::vector<bool>{false, true, true}));
  OnMicFlvDemuxer waiting;
  EXPECT_EQ(feedAll(waiting, {prefix(header(20), 14)}).progressed, std::vector<bool>{false});
}

TEST(OnMicFlvDemuxer, ANewStreamReadsItsHeaderAgainAndKeepsTheRecordingsParameters) {
  OnMicFlvDemuxer demuxer;
  demuxer.startRecording();
  Bytes out;
  // The last nine bytes are an unfinished tag. If they outlived startStream, they would stand in
  // front of the next stream's header.
  demuxer.feed(header() + aacConfig(0x0B, 0x88) + mp3Tag(3) + prefix(aacFrame(4), 9), out);
  demuxer.startStream();
  EXPECT_EQ(demuxer.bufferedBytes(), 0u);
  out.clear();
  demuxer.feed(header() + aacFrame(4), out);
  // The second stream carries no config tag, so {0, 7, 1} can only come from the 0B 88 of the
  // first.
  EXPECT_EQ(out, adts(4, {0, 7, 1}));
  EXPECT_TRUE(demuxer.isMp3Stream());
  demuxer.startRecording();
  EXPECT_EQ(demuxer.aacConfig(), Config{});
  EXPECT_FALSE(demuxer.isMp3Stream());
}

// Every split of the fixture's first 2 KiB, the rest in chunks of 1 to 64
// bytes, gives exactly the ADTS that ffmpeg makes of it.
TEST(OnMicFlvDemuxer, MatchesFfmpegsAdtsAtEverySplit) {
  const Bytes flvFile = readFile(std::string(VESK_MEDIA_FIXTURES) + "/onmic-aac.flv");
  const Bytes reference = readFile(std::string(VESK_MEDIA_FIXTURES) + "/onmic-aac.adts");
  ASSERT_GT(flvFile.size(), 4096u);
  ASSERT_FALSE(reference.empty());
  const std::size_t splits = std::min<std::size_t>(2048, flvFile.size());
  for (std::size_t split = 0; split <= splits; ++split) {
    OnMicFlvDemuxer demuxer;
    Bytes out;
    demuxer.feed(std::span(flvFile).subspan(0, split), out);
    std::size_t at = split;
    // Steps grow to 64 and start again at 1: split 62 is followed by chunks of 63, 64, 1, 2 and so
    // on.
    for (std::size_t step = split % 64 + 1; at < flvFile.size(); step = step % 64 + 1) {
      const std::size_t take = std::min(step, flvFile.size() - at);
      demuxer.feed(std::span(flvFile).subspan(at, take), out);
      at += take;
    }
    ASSERT_EQ(out, reference) << "split at " << split;
  }
}

}  // namespace
