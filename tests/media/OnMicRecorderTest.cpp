/*
 * Drives the recorder module through its JavaScript bridge against a local HTTP server and checks
 * the promises, the events and the files left in the records folder. A typical test serves or
 * pushes a body, starts a recording, waits until the state shows the expected bytesWritten, stops,
 * and reads the file named by the finished event. That wait comes before each change of clock,
 * failure mode or connection that must not overtake the bytes. The fixture's files object decides
 * how writes, moves and exports end, and fixedNow replaces the clock. Byte counts include the
 * 7-byte ADTS header of an AAC frame, while mp3Tag(n) yields n - 1 bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <fstream>
#include <thread>

#include "OnMicFixture.h"
#include "VeskSettings.h"
#include "avfoundation/AVFoundationStandIn.h"
#include "foundation/URL.h"

namespace {

using jshost::Array;
using jshost::Dictionary;
using jshost::Value;
using ::testing::ElementsAre;
using vesk::testing::OnMicTest;
using vesk::testing::TestMediaFiles;
using namespace vesk::testing::flv;
using Export = TestMediaFiles::Export;

const std::string kFixtures = VESK_MEDIA_FIXTURES;

// Stays at these defaults when the file can't be opened or has no audio stream, so a comparison in
// the test then fails instead of the decoder crashing.
struct Decoded {
  std::string codec;
  int sampleRate = 0;
  int channels = 0;
  double seconds = 0;
};

// What libavformat and libavcodec make of a file, decoded to the end.
Decoded decode(const std::string& path) {
  Decoded out;
  // Must start as null: avformat_open_input allocates a context only then, and otherwise uses the
  // one it is given.
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
  // Raw streams such as MP3 have no file header with the parameters, so packets are read ahead to
  // find the sample rate and channels.
  avformat_find_stream_info(format, nullptr);
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index >= 0) {
    const AVCodecParameters* parameters = format->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, parameters);
    avcodec_open2(context, codec, nullptr);
    // This is the decoder's name, not the format's, which is why the MP3 test expects "mp3float".
    out.codec = codec->name;
    out.sampleRate = parameters->sample_rate;
    out.channels = parameters->ch_layout.nb_channels;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::int64_t samples = 0;
    // One packet can yield no frame, one or several, so frames are taken until the decoder has
    // none ready. nb_samples counts per channel, so stereo isn't counted twice.
    auto drain = [&] {
      while (avcodec_receive_frame(context, frame) == 0) samples += frame->nb_samples;
    };
    while (av_read_frame(format, packet) == 0) {
      if (packet->stream_index == index && avcodec_send_packet(context, packet) == 0) drain();
      // Each packet is released, also one of another stream or one the decoder refused, because
      // av_read_frame fills it anew.
      av_packet_unref(packet);
    }
    // A null packet tells the decoder that the input has ended; the second drain then collects the
    // frames it was still holding back. Without it the measured length could come out short.
    avcodec_send_packet(context, nullptr);
    drain();
    // For example, 132300 samples at 44100 Hz are 3.0 seconds. The test for zero avoids a division
    // by an unknown rate.
    out.seconds = out.sampleRate ? double(samples) / out.sampleRate : 0;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
  // Comes last because parameters points into a stream owned by this context.
  avformat_close_input(&format);
  return out;
}

// AAC frames in the fixture's ADTS twin.
std::size_t adtsFrames(const Bytes& adts) {
  std::size_t frames = 0;
  // Hops from header to header by the 13-bit frame length, which includes the header: bytes 3 to 5
  // of 80 19 FF give 0 + 200 + 7 = 207. The input must be whole frames back to back, and the bound
  // of 7 keeps the read of byte 5 inside the buffer.
  for (std::size_t at = 0; at + 7 <= adts.size(); ++frames)
    at += ((adts[at + 3] & 3u) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5);
  return frames;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A wrong count is
// reported with the whole event as JSON, and the test carries on with the first entry.
Value onlyFile(const Value& finished) {
  EXPECT_EQ(finished["files"].size(), 1u) << finished.toJson();
  return finished["files"][0];
}

// An unparsable localUri gives an empty path, so the size or decode check that follows fails.
std::string pathOf(const Value& file) {
  auto url = foundation::URL::parse(file["localUri"].asString());
  return url ? url->path() : std::string();
}

// Drops any fraction toward zero. Millisecond times such as 1'700'000'000'000 are far below 2^53,
// so the double holds them exactly.
std::int64_t number(const Value& value) { return static_cast<std::int64_t>(value.asNumber()); }

}  // namespace

namespace vesk::testing {

TEST_F(OnMicTest, RecordsTheAacFixtureIntoAnM4a) {
  const Bytes stream = flv::readFile(kFixtures + "/onmic-aac.flv");
  serveChunked("/live.flv", stream);
  const auto started = startAt("/live.flv", {{"sessionId", "s1"},
                                             {"memberId", "m1"},
                                             {"memberName", "成员"},
                                             {"avatar", "https://a/x.png"},
                                             {"mode", "small"}});
  ASSERT_TRUE(started.resolved);
  // The promise resolves with the state at the start, before the response has turned it into
  // "recording".
  EXPECT_EQ(started.value["status"].asString(), "connecting");
  const Value done = finished();
  EXPECT_THAT(statusRuns(), ElementsAre("connecting", "recording", "finalizing", "idle"));

  const std::int64_t startedAt = number(started.value["startedAt"]);
  // Copied only to count the keys: five echoed parameters, startedAt, reason, recovered and files
  // make nine, so an extra or missing key fails the test.
  Dictionary expected = done.asDictionary();
  for (const char* key : {"sessionId", "memberId", "memberName", "avatar", "mode"})
    EXPECT_EQ(done[key], started.value[key]) << key;
  EXPECT_EQ(number(done["startedAt"]), startedAt);
  EXPECT_EQ(done["reason"].asString(), "stream_ended");
  EXPECT_EQ(done["recovered"], Value(false));
  EXPECT_EQ(expected.size(), 9u);

  const Value file = onlyFile(done);
  const std::string path = pathOf(file);
  EXPECT_EQ(file["localUri"].asString(), foundation::URL::fileURL(path).absoluteString());
  EXPECT_EQ(file["name"].asString(), std::filesystem::path(path).filename().string());
  EXPECT_TRUE(file["name"].asString().starts_with("成员_上麦_")) << file["name"].asString();
  // The folder holds the finished file alone, which also shows that the raw tmp_ file is gone
  // after the export.
  EXPECT_THAT(recordNames(), ElementsAre(file["name"].asString()));
  EXPECT_EQ(number(file["sizeBytes"]), static_cast<std::int64_t>(std::filesystem::file_size(path)));

  const Decoded decoded = decode(path);
  EXPECT_EQ(decoded.codec, "aac");
  EXPECT_EQ(decoded.sampleRate, 44100);
  EXPECT_EQ(decoded.channels, 2);
  // An AAC frame of this stream decodes to 1024 samples, so the reference file's frame count gives
  // the expected length without relying on the recorder.
  const double expectedSeconds = adtsFrames(flv::readFile(kFixtures + "/onmic-aac.adts")) * 1024.0 / 44100;
  EXPECT_NEAR(decoded.seconds, expectedSeconds, 0.1);
  // After an export the duration is that of the audio, rounded to the nearest second. The elapsed
  // time used after a failed export is rounded down instead.
  EXPECT_EQ(number(file["durationSec"]), std::llround(expectedSeconds));

  const auto requests = server.requests();
  // One request for the whole recording: a normal end of the stream must not lead to another
  // connection.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), settings::value("stream_user_agent"));
  EXPECT_EQ(requests[0].header("Referer"), settings::value("web_origin") + "/");
}

TEST_F(OnMicTest, RecordsTheMp3FixtureWithoutExport) {
  serveChunked("/mp3.flv", flv::readFile(kFixtures + "/onmic-mp3.flv"));
  ASSERT_TRUE(startAt("/mp3.flv", {{"memberName", "m"}}).resolved);
  const Value file = onlyFile(finished());
  ASSERT_TRUE(file["name"].asString().ends_with(".mp3")) << file.toJson();
  // MP3 data is playable as it was written, so the raw file is renamed and no export session is
  // used.
  EXPECT_EQ(files->exportsStarted, 0);
  const Decoded decoded = decode(pathOf(file));
  EXPECT_EQ(decoded.codec, "mp3float");
  EXPECT_EQ(decoded.sampleRate, 44100);
  EXPECT_NEAR(decoded.seconds, 3.0, 0.2);
  EXPECT_EQ(number(file["sizeBytes"]), static_cast<std::int64_t>(std::filesystem::file_size(pathOf(file))));

  // A stream that ended by itself keeps its session only until the next recording.
  EXPECT_EQ(foundation::standin::liveSessionCount(), 1u);
  ASSERT_TRUE(startAt("/mp3.flv", {{"memberName", "m"}}).resolved);
  // Waits for the second finished event, since the first is still in the harness's list.
  finished(2);
  EXPECT_EQ(foundation::standin::liveSessionCount(), 1u);
}

// Runs on the real clock, so it checks spacing and order and leaves the exact limit to the next
// test.
TEST_F(OnMicTest, UnforcedStatesAreThrottledAndForcedOnesAlwaysCome) {
  auto body = std::make_shared<httptest::PushedBody>();
  server.setReply("/paced.flv", httptest::HttpReply::pushedBody(body));
  body->push(flv::text(header() + aacConfig(0x12, 0x10)));
  ASSERT_TRUE(startAt("/paced.flv").resolved);
  // 30 chunks 50 ms apart last at least 1.5 seconds, which leaves room for two intervals of 600
  // ms.
  for (int i = 0; i < 30; ++i) {
    body->push(flv::text(aacFrame(100)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(stop());
  finished();
  const auto events = harness->eventsNamed("OnMicRecord:state");
  // connecting, recording (the response), the unforced ones, finalizing, idle
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0].body["status"].asString(), "connecting");
  EXPECT_EQ(events[1].body["status"].asString(), "recording");
  EXPECT_EQ(events[events.size() - 2].body["status"].asString(), "finalizing");
  EXPECT_EQ(events.back().body["status"].asString(), "idle");
  // Skips the two forced events at each end. The first comparison is with the forced "recording",
  // which means a forced event also starts a new 600 ms interval.
  for (std::size_t i = 2; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i].body["status"].asString(), "recording");
    EXPECT_GE(number(events[i].body["elapsedMs"]) - number(events[i - 1].body["elapsedMs"]), 600) << i;
  }
}

TEST_F(OnMicTest, TheThrottleSkipsUpTo599Ms) {
  auto body = std::make_shared<httptest::PushedBody>();
  server.setReply("/paced.flv", httptest::HttpReply::pushedBody(body));
  const std::int64_t t0 = 1'700'000'000'000;
  useFixedClock(t0);
  // The server answers with the first bytes; 5 of the header report nothing.
  const Bytes head = header();
  body->push(flv::text(prefix(head, 5)));
  ASSERT_TRUE(startAt("/paced.flv").resolved);
  // Both forced states are sent at t0, so the offsets below count from the last event.
  ASSERT_TRUE(harness->waitForEvents("OnMicRecord:state", 2));
  // At 1 ms and 599 ms the state is held back, and at 600 ms it is sent. The first chunk also
  // completes the FLV header, so it is the first that makes the demuxer report progress.
  const std::vector<std::pair<std::int64_t, Bytes>> chunks = {
      {1, Bytes(head.begin() + 5, head.end()) + aacConfig(0x12, 0x10)}, {599, aacFrame(10)}, {600, aacFrame(10)}};
  for (const auto& [after, chunk] : chunks) {
    // The clock moves before the push, because the chunk is handled on its own time and has to
    // find the new value.
    fixedNow = t0 + after;
    const int readings = clockReadings;
    body->push(flv::text(chunk));
    // The data path reads the clock once, for its state event.
    ASSERT_TRUE(harness->waitFor([&] { return clockReadings > readings; }));
  }
  harness->settle();
  const auto events = harness->eventsNamed("OnMicRecord:state");
  // Connecting, recording and the one at 600 ms. Either of the two earlier chunks getting through
  // would make it four, or shift the elapsed time below.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(number(events[2].body["elapsedMs"]), 600);
  body->end();
}

TEST_F(OnMicTest, ADroppedStreamAsksOnceForANewUrlAndKeepsBothParts) {
  auto first = std::make_shared<httptest::PushedBody>();
  server.setReply("/a.flv", httptest::HttpReply::pushedBody(first));
  const Bytes part1 = header() + aacConfig(0x12, 0x10) + aacFrame(300) + aacFrame(301);
  first->push(flv::text(part1));
  ASSERT_TRUE(startAt("/a.flv", {{"sessionId", "sid"}, {"memberId", "m"}}).resolved);
  // (300 + 7) + (301 + 7) = 615. The connection is cut only after that, so the reset can't
  // overtake data still on its way.
  ASSERT_TRUE(waitForState([](const Value& s) { return s["bytesWritten"].asNumber() == 615; }));
  first->reset();
  ASSERT_TRUE(harness->waitForEvents("OnMicRecord:needRefreshUrl"));
  // Gives a second request time to arrive; without it the count of one would prove little.
  harness->settle();
  EXPECT_EQ(refreshRequests(), 1u);
  EXPECT_EQ(harness->eventsNamed("OnMicRecord:needRefreshUrl")[0].body.toJson(),
            R"({"memberId":"m","mode":"big","sessionId":"sid"})");
  EXPECT_EQ(statuses().back(), "reconnecting");

  // A replaced stream still sending is ignored from then on.
  auto second = std::make_shared<httptest::PushedBody>();
  server.setReply("/b.flv", httptest::HttpReply::pushedBody(second));
  // The blank and the line break around the address must be trimmed, or the server would never be
  // asked for /b.flv.
  harness->call(kModule, "updateStreamUrl", {"sid", " " + url("/b.flv") + "\n"});
  ASSERT_TRUE(waitForState([](const Value& s) { return s["reconnectCount"].asNumber() == 1; }));
  // The new connection sends its own FLV header, which must be parsed and not copied. The output
  // continues in the same recording: 615 + 200 + 7 = 822.
  second->push(flv::text(header() + aacFrame(200)));
  ASSERT_TRUE(waitForState([](const Value& s) { return s["bytesWritten"].asNumber() == 615 + 207; }));
  auto third = std::make_shared<httptest::PushedBody>();
  server.setReply("/c.flv", httptest::HttpReply::pushedBody(third));
  // Replaces a stream that is still open, so the second connection can go on sending below.
  harness->call(kModule, "updateStreamUrl", {"sid", url("/c.flv")});
  ASSERT_TRUE(waitForState([](const Value& s) { return s["reconnectCount"].asNumber() == 2; }));
  // If these were still heard, the frame would add 57 bytes and the end would count as the end of
  // the recording.
  second->push(flv::text(aacFrame(50)));
  second->end();
  // The new stream's failure asks once more.
  third->reset();
  ASSERT_TRUE(harness->waitForEvents("OnMicRecord:needRefreshUrl", 2));
  // Still 822, so the late frame of the replaced stream was not written.
  EXPECT_EQ(number(state()["bytesWritten"]), 615 + 207);

  // A failed export leaves the raw audio as the result, which lets the test count the bytes of
  // both parts.
  files->exportMode = Export::fail;
  ASSERT_TRUE(stop());
  const Value file = onlyFile(finished());
  EXPECT_EQ(flv::readFile(pathOf(file)).size(), 615u + 207u);
  // One request for the first drop and one for the third stream's failure; the end of the replaced
  // stream caused none.
  EXPECT_EQ(refreshRequests(), 2u);
}

// An error status must not pass through "recording" or be written as audio. The redirect, in
// contrast, is followed and ends in a normal export.
TEST_F(OnMicTest, ANon2xxAsksForANewUrlOnceAndARedirectRecords) {
  ASSERT_TRUE(startAt("/missing.flv").resolved);
  ASSERT_TRUE(harness->waitForEvents("OnMicRecord:needRefreshUrl"));
  harness->settle();
  EXPECT_THAT(statusRuns(), ElementsAre("connecting", "reconnecting"));
  // statusRuns alone would hide repeats, so the plain count shows that each state was sent once.
  EXPECT_EQ(statuses().size(), 2u);
  EXPECT_EQ(refreshRequests(), 1u);
  ASSERT_TRUE(stop());
  // Stopping while waiting for a new address still sends the finished event, with an empty list
  // because nothing was written.
  EXPECT_EQ(finished()["files"].size(), 0u);

  // finished() and refreshRequests() look at the collected events, so those of the first recording
  // have to go.
  harness->clearEvents();
  serveChunked("/real.flv", flv::readFile(kFixtures + "/onmic-aac.flv"));
  server.setReply("/moved.flv", httptest::HttpReply::withStatus(302, "").withHeader("Location", url("/real.flv")));
  ASSERT_TRUE(startAt("/moved.flv").resolved);
  EXPECT_TRUE(onlyFile(finished())["name"].asString().ends_with(".m4a"));
}

TEST_F(OnMicTest, NonFlvBodiesAreCopiedUnchanged) {
  const Bytes adts = flv::readFile(kFixtures + "/onmic-aac.adts");
  const Bytes mp3 = flv::readFile(kFixtures + "/tone.mp3");
  // A bare 10-byte ID3 header with size 0 in front of the MP3 data, so that the body begins with
  // "ID3" and not with a frame.
  const Bytes id3 = Bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0} + mp3;
  std::string text(2000, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  const Bytes plain(text.begin(), text.end());
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
  };
  // The body's first bytes decide for the whole stream. In the last row the FLV header arrives
  // after 1500 bytes of text, so it must be copied like any other data.
  const Case cases[] = {
      {"ADTS", {Bytes(adts.begin(), adts.begin() + 4000), Bytes(adts.begin() + 4000, adts.end())}},
      {"ID3 and MP3", {id3}},
      {"text", {plain}},
      {"a later chunk starting with FLV", {Bytes(plain.begin(), plain.begin() + 1500), header() + aacFrame(10)}},
  };
  // An export would rewrite the bytes; its failure keeps the raw file for the comparison with the
  // whole body.
  files->exportMode = Export::fail;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness->clearEvents();
    std::vector<std::string> chunks;
    Bytes whole;
    for (const Bytes& chunk : c.chunks) {
      chunks.push_back(flv::text(chunk));
      whole = whole + chunk;
    }
    server.setReply("/body", httptest::HttpReply::chunkedBody(chunks));
    ASSERT_TRUE(startAt("/body").resolved);
    const Value file = onlyFile(finished());
    // The extension is .aac even for the MP3 body, because the MP3 flag is set by FLV audio tags
    // and nothing here is parsed as FLV.
    EXPECT_TRUE(file["name"].asString().ends_with(".aac"));
    EXPECT_EQ(flv::readFile(pathOf(file)), whole);
    std::filesystem::remove(pathOf(file));
  }
}

TEST_F(OnMicTest, ThresholdsOfRecordingRefreshAndKeeping) {
  // 12 bytes: nothing written and no state event; the 13th byte then reports.
  auto body = std::make_shared<httptest::PushedBody>();
  server.setReply("/twelve", httptest::HttpReply::pushedBody(body));
  const std::int64_t t0 = 1'700'000'000'000;
  useFixedClock(t0);
  const Bytes head = header();
  body->push(flv::text(prefix(head, 6)));
  ASSERT_TRUE(startAt("/twelve").resolved);
  ASSERT_TRUE(harness->waitForEvents("OnMicRecord:state", 2));
  // Far past the 600 ms throttle, so a missing event can't be blamed on it.
  fixedNow = t0 + 5000;
  const int readings = clockReadings;
  // Brings the demuxer to 12 bytes, one short of the header, which must not even read the clock.
  body->push(flv::text(Bytes(head.begin() + 6, head.begin() + 12)));
  body->push(flv::text(Bytes(head.begin() + 12, head.end())));
  ASSERT_TRUE(harness->waitFor([&] { return clockReadings > readings; }));
  harness->settle();
  // One reading for the two chunks: the 12th byte caused none and the 13th caused one.
  EXPECT_EQ(clockReadings, readings + 1);
  EXPECT_EQ(statuses().size(), 3u);
  EXPECT_EQ(number(state()["bytesWritten"]), 0);
  ASSERT_TRUE(stop());
  finished();
  // Puts the system clock back, as the remaining parts don't control the time.
  recorder()->replaceSeams(nullptr, [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  });

  // A clean end after 1024 written bytes asks for a refresh; after 1025 it finishes.
  const Bytes mp3Of1024 = header() + mp3Tag(1025);
  const Bytes mp3Of1025 = header() + mp3Tag(1026);
  serveChunked("/1024", mp3Of1024);
  serveChunked("/1025", mp3Of1025);
  harness->clearEvents();
  // A stream this short that ends cleanly counts as a failed connection: the recording stays open
  // and has to be stopped by hand.
  ASSERT_TRUE(startAt("/1024").resolved);
  ASSERT_TRUE(harness->waitForEvents("OnMicRecord:needRefreshUrl"));
  ASSERT_TRUE(stop());
  finished();
  harness->clearEvents();
  ASSERT_TRUE(startAt("/1025").resolved);
  const Value done = finished();
  EXPECT_EQ(done["reason"].asString(), "stream_ended");
  // The events were cleared before this start, so the request made for /1024 isn't counted.
  EXPECT_EQ(refreshRequests(), 0u);
  EXPECT_EQ(number(onlyFile(done)["sizeBytes"]), 1025);

  // At finalisation 512 bytes leave no file, 513 one.
  for (const auto& [size, kept] : {std::pair{512, false}, std::pair{513, true}}) {
    SCOPED_TRACE(size);
    // Empties the folder first, as its number of files is compared with 0 or 1 at the end of the
    // round.
    for (const auto& name : recordNames()) std::filesystem::remove(records() / name);
    auto pushed = std::make_shared<httptest::PushedBody>();
    server.setReply("/small", httptest::HttpReply::pushedBody(pushed));
    pushed->push(flv::text(header() + mp3Tag(size + 1)));
    harness->clearEvents();
    ASSERT_TRUE(startAt("/small").resolved);
    ASSERT_TRUE(waitForState([&](const Value& s) { return s["bytesWritten"].asNumber() == size; }));
    // The reason given here must come back unchanged in the finished event.
    ASSERT_TRUE(stop("user-stop"));
    const Value result = finished();
    EXPECT_EQ(result["reason"].asString(), "user-stop");
    EXPECT_EQ(result["files"].size(), kept ? 1u : 0u);
    // Looks at the folder as well as the event: with 512 bytes the raw file must be deleted, not
    // just left out of the list.
    EXPECT_EQ(recordNames().size(), kept ? 1u : 0u);
  }
}

TEST_F(OnMicTest, BusyWhileAnExportIsHeldAndOneFinishPerRecording) {
  serveChunked("/live.flv", flv::readFile(kFixtures + "/onmic-aac.flv"));
  files->exportMode = Export::hold;
  ASSERT_TRUE(startAt("/live.flv").resolved);
  // Once the export is held the recording is over but not finished, and it stays that way until
  // failHeld.
  ASSERT_TRUE(harness->waitFor([&] { return files->heldCount() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(state()["status"].asString(), "finalizing");
  // Forgets the calls of the first start, so the list below belongs to the refused one.
  avfoundation::standin::resetAudioSession();
  const auto busy = startAt("/live.flv");
  EXPECT_FALSE(busy.resolved);
  EXPECT_EQ(busy.code, "E_BUSY");
  EXPECT_EQ(busy.message, "已有正在进行的上麦录制");
  EXPECT_FALSE(busy.error.has_value());
  // The audio session is set up before the recorder finds out that it is busy, so even a refused
  // start makes both calls.
  EXPECT_THAT(avfoundation::standin::audioSessionCalls(),
              ElementsAre("setCategory playback defaultMode mixWithOthers", "setActive true none"));
  // During finalizing there is no recording left to stop, and the call must not end the session a
  // second time.
  EXPECT_FALSE(stop());
  // Ends the held export with a failure, which takes the fallback path but still has to give one
  // finished event.
  files->failHeld();
  finished();
  harness->settle();
  EXPECT_EQ(harness->eventsNamed("OnMicRecord:finished").size(), 1u);
  EXPECT_FALSE(stop());
}

TEST_F(OnMicTest, ParametersAreReadByType) {
  auto body = std::make_shared<httptest::PushedBody>();
  server.setReply("/p", httptest::HttpReply::pushedBody(body));
  const std::int64_t now = 1'700'000'000'000;
  // With a fixed clock the default for startedAt can be compared exactly.
  useFixedClock(now);
  struct Case {
    const char* name;
    Dictionary params;
    std::string sessionId;  // "*": a new upper-case UUID
    std::string mode;
    std::int64_t startedAt;
    // Left empty when the session id is a random UUID, since the raw file's name can't be known
    // then.
    std::string rawName;
  };
  // A value of the wrong type counts as missing: the session id 7 gives a new UUID and the text
  // "5" gives the current time. A blank id is trimmed to an empty one and not replaced. Mode is
  // matched exactly, so "Small" falls back to "big". For startedAt, 0 and negative numbers are
  // accepted and -5.7 is cut to -5, while NaN and 1e300, which no 64-bit integer can hold, fall
  // back to the current time.
  const Case cases[] = {
      {"no session id", {}, "*", "big", now, ""},
      {"a blank session id", {{"sessionId", " "}}, "", "big", now, "tmp_.aac"},
      {"mode Small", {{"sessionId", "x"}, {"mode", "Small"}}, "x", "big", now, "tmp_x.aac"},
      {"mode small", {{"sessionId", 7}, {"mode", "small"}}, "*", "small", now, ""},
      {"startedAt as text", {{"sessionId", "t"}, {"startedAt", "5"}}, "t", "big", now, "tmp_t.aac"},
      {"startedAt 0", {{"sessionId", "z"}, {"startedAt", 0}}, "z", "big", 0, "tmp_z.aac"},
      {"startedAt -5", {{"sessionId", "n"}, {"startedAt", -5.7}}, "n", "big", -5, "tmp_n.aac"},
      {"startedAt NaN", {{"sessionId", "q"}, {"startedAt", std::nan("")}}, "q", "big", now, "tmp_q.aac"},
      {"startedAt 1e300", {{"sessionId", "h"}, {"startedAt", 1e300}}, "h", "big", now, "tmp_h.aac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dictionary params = c.params;
    params["url"] = url("/p");
    params["memberName"] = " 名 ";
    const auto started = start(params);
    ASSERT_TRUE(started.resolved);
    const Value& s = started.value;
    if (c.sessionId == "*") {
      // The pattern is that of a random UUID: the third group starts with version 4 and the fourth
      // with 8, 9, A or B. MatchesRegex must match the whole text.
      EXPECT_THAT(s["sessionId"].asString(),
                  ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
    } else {
      EXPECT_EQ(s["sessionId"].asString(), c.sessionId);
    }
    // The member name is returned with its blanks, unlike the session id.
    EXPECT_EQ(s["memberName"].asString(), " 名 ");
    EXPECT_EQ(s["mode"].asString(), c.mode);
    EXPECT_EQ(number(s["startedAt"]), c.startedAt);
    if (!c.rawName.empty()) {
      // The raw file is created at the start, before the server has sent any audio.
      EXPECT_TRUE(std::filesystem::exists(records() / c.rawName));
    }
    ASSERT_TRUE(stop());
    // The next start would be refused as busy while this recording is still finalizing.
    harness->waitFor([&] { return state()["status"].asString() == "idle"; });
  }
}

TEST_F(OnMicTest, ExportAndFileFailuresFallBackToTheRawAudio) {
  const Bytes stream = header() + aacConfig(0x12, 0x10) + aacFrame(300) + aacFrame(300) + aacFrame(300);
  // Three frames of 300 + 7 bytes make 921, the size each fallback must keep in full.
  const std::int64_t written = 3 * 307;
  struct Case {
    const char* name;
    Export mode;
    bool failMove;
    bool platformRefuses = false;
  };
  const Case cases[] = {
      {"no export session", Export::refuse, false}, {"no export session from the platform", Export::real, false, true},
      {"a failed export", Export::fail, false},     {"an export without a file", Export::withoutFile, false},
      {"a failing move", Export::fail, true},
  };
  const std::int64_t t0 = 1'700'000'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness->clearEvents();
    files->exportMode = c.mode;
    files->failMove = c.failMove;
    // Refuses one session only, so it is spent by this case's own export.
    if (c.platformRefuses) avfoundation::standin::refuseNextExportSessions(1);
    auto body = std::make_shared<httptest::PushedBody>();
    server.setReply("/s", httptest::HttpReply::pushedBody(body));
    body->push(flv::text(stream));
    useFixedClock(t0);
    ASSERT_TRUE(startAt("/s", {{"sessionId", "f"}}).resolved);
    ASSERT_TRUE(waitForState([&](const Value& s) { return s["bytesWritten"].asNumber() == written; }));
    // With no exported file to measure, the duration comes from the clock: 2500 ms become 2
    // seconds.
    fixedNow = t0 + 2500;
    ASSERT_TRUE(stop());
    const Value file = onlyFile(finished());
    const std::string path = pathOf(file);
    EXPECT_EQ(number(file["sizeBytes"]), written);
    EXPECT_EQ(number(file["durationSec"]), 2);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(path)), written);
    EXPECT_EQ(file["name"].asString(), std::filesystem::path(path).filename().string());
    // When the move fails, the audio stays under its temporary name and the event reports that
    // name. Otherwise the file is renamed and the temporary name must be free again.
    if (c.failMove) {
      EXPECT_EQ(file["name"].asString(), "tmp_f.aac");
    } else {
      EXPECT_TRUE(file["name"].asString().ends_with(".aac"));
      EXPECT_FALSE(std::filesystem::exists(records() / "tmp_f.aac"));
    }
    // The cases share the session id "f", and a file left here would push the next raw file to
    // another name.
    std::filesystem::remove(path);
  }
  files->failMove = false;
}

TEST_F(OnMicTest, AFailingWriteIsNotCounted) {
  auto body = std::make_shared<httptest::PushedBody>();
  server.setReply("/w", httptest::HttpReply::pushedBody(body));
  body->push(flv::text(header() + aacFrame(100)));
  ASSERT_TRUE(startAt("/w").resolved);
  // The first frame must be on disk before writes start to fail, or it could be the one that is
  // lost.
  ASSERT_TRUE(waitForState([](const Value& s) { return s["bytesWritten"].asNumber() == 107; }));
  files->failWrite = true;
  const int attempts = files->writeAttempts;
  body->push(flv::text(aacFrame(50)));
  // Waits until the failing write was really tried. Switching failures off earlier could let the
  // 50-byte frame through.
  ASSERT_TRUE(harness->waitFor([&] { return files->writeAttempts > attempts; }));
  files->failWrite = false;
  body->push(flv::text(aacFrame(60)));
  // The wait accepts more than the expected total so that a wrong count shows in the next line and
  // not as a timeout. Counting the lost frame too would give 107 + 57 + 67 = 231 instead of 174.
  ASSERT_TRUE(waitForState([](const Value& s) { return s["bytesWritten"].asNumber() >= 107 + 67; }));
  EXPECT_EQ(number(state()["bytesWritten"]), 107 + 67);
  ASSERT_TRUE(stop());
  finished();
}

TEST_F(OnMicTest, ElapsedDurationsRoundDownToWholeSecondsButNeverZero) {
  files->exportMode = Export::fail;
  const std::int64_t t0 = 1'700'000'000'000;
  // 999 ms would round down to 0 and is raised to 1; 1999 ms stay at 1, and 2000 ms are the first
  // to give 2.
  for (const auto& [elapsed, seconds] : {std::pair{999, 1}, std::pair{1999, 1}, std::pair{2000, 2}}) {
    SCOPED_TRACE(elapsed);
    harness->clearEvents();
    auto body = std::make_shared<httptest::PushedBody>();
    server.setReply("/d", httptest::HttpReply::pushedBody(body));
    // 599 bytes are above the 512 at which a recording is dropped, so there is a file to report.
    body->push(flv::text(header() + mp3Tag(600)));
    useFixedClock(t0);
    ASSERT_TRUE(startAt("/d").resolved);
    ASSERT_TRUE(waitForState([](const Value& s) { return s["bytesWritten"].asNumber() == 599; }));
    fixedNow = t0 + elapsed;
    ASSERT_TRUE(stop());
    EXPECT_EQ(number(onlyFile(finished())["durationSec"]), seconds);
  }
}

TEST_F(OnMicTest, FinalNamesAreSafeAndNeverReplaceEachOther) {
  // 2024-01-31 20:15:02 at UTC+8.
  const double startedAt = 1706703302000.0;
  files->exportMode = Export::fail;
  // 200 characters of three UTF-8 bytes each are 600 bytes, well over the usual limit of 255 for a
  // file name.
  const std::string cjk200 = [] {
    std::string name;
    for (int i = 0; i < 200; ++i) name += "名";
    return name;
  }();
  struct Case {
    std::string memberName;
    double startedAt;
    std::string expected;  // the name without extension; empty: only checked for length
  };
  // Each forbidden character becomes one underscore, so the six in the fourth row give six. The
  // first name ends in one, which doubles the separator: "c_" and "_上麦". An empty name becomes
  // "onmic". Time 0 shows as 08:00, because names use UTC+8.
  const std::vector<Case> cases = {
      {"a/b:c*", startedAt, "a_b_c__上麦_20240131_201502"},
      {"", startedAt, "onmic_上麦_20240131_201502"},
      {"", 0, "onmic_上麦_19700101_080000"},
      {"x\"<>|?\\y", startedAt, "x______y_上麦_20240131_201502"},
      {cjk200, startedAt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memberName);
    harness->clearEvents();
    auto body = std::make_shared<httptest::PushedBody>();
    server.setReply("/n", httptest::HttpReply::pushedBody(body));
    body->push(flv::text(header() + mp3Tag(600)));
    ASSERT_TRUE(startAt("/n", {{"memberName", c.memberName}, {"startedAt", c.startedAt}}).resolved);
    ASSERT_TRUE(waitForState([](const Value& s) { return s["bytesWritten"].asNumber() == 599; }));
    ASSERT_TRUE(stop());
    const std::string name = onlyFile(finished())["name"].asString();
    // size() counts bytes and not characters, which is how the file system measures the limit. The
    // extension must survive the shortening.
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(".mp3"));
    if (!c.expected.empty()) {
      EXPECT_EQ(name, c.expected + ".mp3");
    }
  }

  // Two recordings of the same member and start: both survive, the first unchanged.
  std::vector<std::string> names;
  std::vector<Bytes> contents;
  // Different sizes make it visible if the second recording overwrites the first: 699 bytes
  // against 799.
  for (std::size_t size : {700u, 800u}) {
    harness->clearEvents();
    auto body = std::make_shared<httptest::PushedBody>();
    server.setReply("/n", httptest::HttpReply::pushedBody(body));
    body->push(flv::text(header() + mp3Tag(size)));
    ASSERT_TRUE(startAt("/n", {{"memberName", "twin"}, {"startedAt", startedAt}}).resolved);
    ASSERT_TRUE(waitForState([&](const Value& s) { return s["bytesWritten"].asNumber() == double(size - 1); }));
    ASSERT_TRUE(stop());
    const Value file = onlyFile(finished());
    names.push_back(file["name"].asString());
    contents.push_back(flv::readFile(pathOf(file)));
  }
  EXPECT_THAT(names, ElementsAre("twin_上麦_20240131_201502.mp3", "twin_上麦_20240131_201502_2.mp3"));
  // Read again after the second recording has finished, when an overwrite would already have
  // happened.
  EXPECT_EQ(flv::readFile(records() / names[0]), contents[0]);
  EXPECT_EQ(contents[0].size(), 699u);
}

// After a reload the old module's export still runs; the new module's
// recording of the same member and start does not take its name.
TEST_F(OnMicTest, ANameBeingFinalisedIsNotTakenByAnotherModule) {
  const double startedAt = 1706703302000.0;
  const Bytes stream = header() + aacConfig(0x12, 0x10) + aacFrame(300) + aacFrame(300);
  // Starts a recording on the given bridge, waits for 2 * (300 + 7) = 614 bytes and stops it. What
  // happens after the stop depends on the export mode of that bridge's files.
  auto record = [&](BridgeHarness& bridge, const std::string& path) {
    auto body = std::make_shared<httptest::PushedBody>();
    server.setReply(path, httptest::HttpReply::pushedBody(body));
    body->push(flv::text(stream));
    ASSERT_TRUE(bridge
                    .await(kModule, "startRecording",
                           {Dictionary{{"url", url(path)}, {"memberName", "twin"}, {"startedAt", startedAt}}})
                    .resolved);
    ASSERT_TRUE(
        bridge.waitFor([&] { return bridge.await(kModule, "getState").value["bytesWritten"].asNumber() == 614; }));
    ASSERT_TRUE(bridge.await(kModule, "stopRecording", {"user"}).value.asBool());
  };
  files->exportMode = Export::hold;
  record(*harness, "/first");
  // Needs no wait: the export has begun by the time stopRecording resolves.
  ASSERT_EQ(files->heldCount(), 1u);

  BridgeHarness other;
  other.listen(kModule, "OnMicRecord:finished");
  // Its own files object, so the second export fails at once while the first stays held.
  auto otherFiles = std::make_shared<TestMediaFiles>();
  otherFiles->exportMode = Export::fail;
  other.bridge().moduleAs<media::OnMicRecorderModule>(kModule)->replaceSeams(otherFiles, nullptr);
  record(other, "/second");
  ASSERT_TRUE(other.waitForEvents("OnMicRecord:finished"));
  // The first recording's final file doesn't exist yet, so a look at the folder alone would find
  // the name free. The suffix shows that a name is claimed while its export is still running.
  EXPECT_EQ(other.eventsNamed("OnMicRecord:finished")[0].body["files"][0]["name"].asString(),
            "twin_上麦_20240131_201502_2.aac");

  files->failHeld();
  // The first recording gets the plain name it had claimed, although the second finished earlier.
  EXPECT_EQ(onlyFile(finished())["name"].asString(), "twin_上麦_20240131_201502.aac");
}

TEST_F(OnMicTest, BadUrlsAreRefusedOrAskForANewOne) {
  for (const char* bad : {"", "   ", "not a url"}) {
    SCOPED_TRACE(bad);
    const auto refused = start({{"url", bad}});
    EXPECT_EQ(refused.code, "E_PARAM");
    EXPECT_EQ(refused.message, "缺少有效的上麦音频流地址");
  }
  // A number is refused like an empty address and isn't turned into text.
  EXPECT_EQ(start({{"url", 5}}).code, "E_PARAM");
  // A refused start must come before any side effect: no audio session, no raw file, no request
  // and no change of state.
  EXPECT_TRUE(avfoundation::standin::audioSessionCalls().empty());
  EXPECT_TRUE(recordNames().empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(state()["status"].asString(), "idle");

  // These parse as URLs, so the start is accepted, but they can't be loaded over HTTP. They end up
  // like a dropped stream, waiting for a new address.
  for (const char* unloadable : {"live.flv", "ftp://h/x", "file:///x.flv"}) {
    SCOPED_TRACE(unloadable);
    harness->clearEvents();
    ASSERT_TRUE(start({{"url", unloadable}}).resolved);
    ASSERT_TRUE(harness->waitForEvents("OnMicRecord:needRefreshUrl"));
    harness->settle();
    EXPECT_EQ(refreshRequests(), 1u);
    EXPECT_THAT(statusRuns(), ElementsAre("connecting", "reconnecting"));
    ASSERT_TRUE(stop());
    finished();
  }
}

TEST_F(OnMicTest, NamesFromJavaScriptStayInTheRecordsFolder) {
  // Lists everything below the container by relative path, so a file written outside the records
  // folder shows up as a new entry.
  auto listing = [this] {
    std::set<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(container.path()))
      paths.insert(std::filesystem::relative(entry.path(), container.path()).string());
    return paths;
  };
  recorder();  // the container's folders exist once the module asked for them
  // A first recording creates the folders it needs, so they are part of the listing taken before
  // the test. It writes no audio and leaves no file.
  ASSERT_TRUE(start({{"url", url("/none")}, {"sessionId", "warm"}}).resolved);
  ASSERT_TRUE(stop());
  finished();
  const auto before = listing();
  files->exportMode = Export::fail;
  // Path separators, parent folders and a name longer than 255 bytes, tried in the session id for
  // the raw file and in the member name for the final one. The explicit length 4 keeps the zero
  // byte inside the string.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"../../escape", "m"},        {"a/b", "m"},      {"..", "m"},     {std::string("n\0ul", 4), "m"},
      {std::string(300, 'i'), "m"}, {"s1", "../../x"}, {"s2", "..\\x"},
  };
  for (const auto& [sessionId, memberName] : names) {
    SCOPED_TRACE(sessionId);
    harness->clearEvents();
    auto body = std::make_shared<httptest::PushedBody>();
    server.setReply("/e", httptest::HttpReply::pushedBody(body));
    body->push(flv::text(header() + mp3Tag(600)));
    const auto started = start({{"url", url("/e")}, {"sessionId", sessionId}, {"memberName", memberName}});
    ASSERT_TRUE(started.resolved);
    // The file name is cleaned, but JavaScript gets its own id back unchanged, both here and in
    // the finished event, so that it can match the two.
    EXPECT_EQ(started.value["sessionId"].asString(), sessionId);
    ASSERT_TRUE(waitForState([](const Value& s) { return s["bytesWritten"].asNumber() == 599; }));
    ASSERT_TRUE(stop());
    const Value file = onlyFile(finished());
    EXPECT_EQ(std::filesystem::path(pathOf(file)).parent_path(), records());
    EXPECT_EQ(harness->eventsNamed("OnMicRecord:finished")[0].body["sessionId"].asString(), sessionId);
  }
  // Compares with the earlier listing, as a name that climbs out of the folder would leave its
  // file elsewhere in the container.
  for (const auto& path : listing())
    if (!before.contains(path)) {
      EXPECT_TRUE(path.starts_with("Documents/OnMicRecordings/")) << path;
    }
  // One file for each pair: none was overwritten, and no temporary file stayed behind.
  EXPECT_EQ(recordNames().size(), names.size());
}

TEST_F(OnMicTest, IdleAndUnknownSessionsChangeNothing) {
  EXPECT_FALSE(stop());
  EXPECT_FALSE(stop("x"));
  auto body = std::make_shared<httptest::PushedBody>();
  server.setReply("/u", httptest::HttpReply::pushedBody(body));
  // Five bytes get the response going but don't complete the FLV header, so no data event can
  // disturb the count below.
  body->push(flv::text(prefix(header(), 5)));
  ASSERT_TRUE(startAt("/u", {{"sessionId", "known"}}).resolved);
  ASSERT_TRUE(waitForStatus("recording"));
  harness->settle();
  const auto before = harness->events().size();
  // An unknown id, the right id with a blank in front, a blank address and one that doesn't parse.
  // The second row shows that ids are compared as they are, without trimming.
  for (const auto& [sid, newUrl] : std::vector<std::pair<std::string, std::string>>{
           {"other", url("/v")}, {" known", url("/v")}, {"known", "  "}, {"known", "not a url"}})
    harness->call(kModule, "updateStreamUrl", {sid, newUrl});
  harness->settle();
  EXPECT_EQ(harness->events().size(), before);
  EXPECT_EQ(number(state()["reconnectCount"]), 0);
  // Not even a connection attempt was made to the new address.
  EXPECT_EQ(server.hits("/v"), 0u);
  ASSERT_TRUE(stop());
  EXPECT_EQ(finished()["reason"].asString(), "user");
}

TEST_F(OnMicTest, ARawFileLeftByAnEarlierRecordingSurvives) {
  // Nothing has started a recording yet, so the folder has to be created here before the file can
  // be placed in it.
  std::filesystem::create_directories(records());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // recording starts.
  std::ofstream(records() / "tmp_same.aac") << "earlier audio";
  auto body = std::make_shared<httptest::PushedBody>();
  server.setReply("/r", httptest::HttpReply::pushedBody(body));
  ASSERT_TRUE(startAt("/r", {{"sessionId", "same"}}).resolved);
  // The taken name makes the new raw file move on to the suffix _2, where opening tmp_same.aac
  // would have emptied it.
  EXPECT_TRUE(std::filesystem::exists(records() / "tmp_same_2.aac"));
  ASSERT_TRUE(stop());
  finished();
  EXPECT_EQ(flv::text(flv::readFile(records() / "tmp_same.aac")), "earlier audio");
  // Resolves with an empty list, although tmp_same.aac is still in the folder when the call is
  // made.
  EXPECT_EQ(harness->await(kModule, "recoverOrphanedRecordings").value, Value(Array{}));
}

TEST_F(OnMicTest, InvalidateLeavesTheRawFileAndSendsNothing) {
  auto body = std::make_shared<httptest::PushedBody>();
  server.setReply("/i", httptest::HttpReply::pushedBody(body));
  body->push(flv::text(header() + mp3Tag(600)));
  ASSERT_TRUE(startAt("/i", {{"sessionId", "inv"}}).resolved);
  ASSERT_TRUE(waitForState([](const Value& s) { return s["bytesWritten"].asNumber() == 599; }));
  // Called directly, as when the bridge is torn down, while the connection is still open.
  recorder()->invalidate();
  EXPECT_EQ(state()["status"].asString(), "idle");
  // Gives a finished event time to arrive, because the next line checks that there is none.
  harness->settle();
  EXPECT_TRUE(harness->eventsNamed("OnMicRecord:finished").empty());
  // The recording isn't finalized: the audio stays complete under its temporary name, all 599
  // bytes of it.
  EXPECT_EQ(std::filesystem::file_size(records() / "tmp_inv.aac"), 599u);
}

}  // namespace vesk::testing
