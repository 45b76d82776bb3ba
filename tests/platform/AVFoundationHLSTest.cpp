// Remote media over loopback HTTP(S): HLS exports and probes, the checks on
// every nested open, the headers, and the stall limit.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <filesystem>

#include "MediaTestSupport.h"
#include "TempFolder.h"
#include "avfoundation/AVAssetExportSession.h"
#include "avfoundation/AVFoundationStandIn.h"
#include "foundation/FoundationStandIn.h"
#include "http/HttpTestServer.h"
#include "http/TestAuthority.h"

namespace {

using avfoundation::AVAssetExportSession;
using avfoundation::AVURLAsset;
using avfoundation::CMTime;
using Status = avfoundation::AVAssetExportSessionStatus;
using vesk::httptest::HttpReply;
using vesk::httptest::HttpServer;
using vesk::httptest::Millis;
using vesk::testing::fixturePath;
using vesk::testing::readBack;
using vesk::testing::runExport;

// The first two fields must reach the server. The other two are malformed: a line break inside a
// value would start a header line of its own, and a space is not allowed in a field name.
const avfoundation::HTTPHeaderFields kHeaders = {
    {"User-Agent", "VeskTest/1.0"},
    {"X-Fan-Token", "abc"},
    {"X-Injected", "a\r\nX-Smuggled: 1"},
    {"Bad Name", "x"},
};

// Each test gets its own server and output folder. A test changes single replies on the server,
// builds an export with session(), runs it, and then looks at the written file and at the requests
// the server recorded.
class HLSTest : public ::testing::Test {
 protected:
  HLSTest() {
    server_.serveFolder("/hls/", fixturePath("hls"));
    server_.serveFolder("/aes/", fixturePath("hls-aes"));
    server_.serveFolder("/media/", VESK_MEDIA_FIXTURES);
  }
  // The stall limit and the trusted authorities belong to the whole process, so they are put back
  // here. This also runs after a failed ASSERT, which leaves the test body early.
  void TearDown() override {
    avfoundation::standin::setNetworkStallLimit(std::chrono::milliseconds(0));
    foundation::standin::clearTrustedAuthorities();
  }

  std::string url(const std::string& path) const { return server_.baseUrl() + path; }

  // The playlist must be a well-formed URL, as the parse result is dereferenced unchecked. The
  // output name is relative to the test's folder; out() gives the same path for reading the file
  // back.
  std::shared_ptr<AVAssetExportSession> session(const std::string& playlist, const std::string& output) {
    auto asset =
        AVURLAsset::make(*foundation::URL::parse(playlist), {{avfoundation::AVURLAssetHTTPHeaderFieldsKey, kHeaders}});
    auto made = AVAssetExportSession::make(asset, avfoundation::AVAssetExportPresetHighestQuality);
    made->setOutputURL(foundation::URL::fileURL((folder_.path() / output).string()));
    made->setOutputFileType(avfoundation::AVFileTypeMPEG4);
    made->setShouldOptimizeForNetworkUse(true);
    return made;
  }

  std::string out(const std::string& name) const { return (folder_.path() / name).string(); }

  HttpServer server_;
  vesk::testing::TempFolder folder_;
};

TEST_F(HLSTest, VODPlaylistBecomesAnMP4WithTheHeadersOnEveryRequest) {
  auto export_ = session(url("/hls/vod.m3u8"), "vod.mp4");
  runExport(*export_);
  // GoogleTest evaluates the streamed text only when the check fails, so error() is not
  // dereferenced after a successful export.
  ASSERT_EQ(export_->status(), Status::completed) << export_->error()->description;
  auto written = readBack(out("vod.mp4"));
  EXPECT_EQ(written.codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_NEAR(written.duration, 6.0, 0.1);  // the MPEG-TS offset is gone
  std::string bytes = vesk::testing::fileBytes(out("vod.mp4"));
  // The index comes before the media data because session() asks for network use. A player can
  // then start before it has the whole file.
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
  EXPECT_FLOAT_EQ(export_->progress(), 1.0f);

  auto requests = server_.requests();
  ASSERT_GE(requests.size(), 4u);  // the playlist and three segments
  for (const auto& request : requests) {
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.header("User-Agent"), "VeskTest/1.0");
    // Looking up one value would not show a default User-Agent sent beside the custom one, so the
    // fields are counted, ignoring case as HTTP does.
    EXPECT_EQ(std::count_if(request.headers.begin(), request.headers.end(),
                            [](const auto& h) { return strcasecmp(h.first.c_str(), "User-Agent") == 0; }),
              1);
    EXPECT_EQ(request.header("X-Fan-Token"), "abc");
    EXPECT_FALSE(request.header("X-Injected"));
    EXPECT_FALSE(request.header("X-Smuggled"));
  }
  for (const char* segment : {"/hls/seg0.ts", "/hls/seg1.ts", "/hls/seg2.ts"}) EXPECT_GE(server_.hits(segment), 1u);
}

// The key is a file next to the segments and is fetched over HTTP like them. Without decryption
// the segments would not read back as 6 seconds of media.
TEST_F(HLSTest, AES128SegmentsAreDecrypted) {
  auto export_ = session(url("/aes/vod.m3u8"), "aes.mp4");
  runExport(*export_);
  ASSERT_EQ(export_->status(), Status::completed) << export_->error()->description;
  EXPECT_NEAR(readBack(out("aes.mp4")).duration, 6.0, 0.1);
}

// The choice goes by BANDWIDTH, 800000 against 150000. The AVERAGE-BANDWIDTH of 900000 on the low
// variant is a trap for a parser that finds "BANDWIDTH=" inside the longer name. The high
// variant's address is relative and resolves to /hls/vod.m3u8.
TEST_F(HLSTest, OnlyTheHighestBandwidthVariantIsFetched) {
  server_.setReply("/multi.m3u8", HttpReply::ok("#EXTM3U\n"
                                                "#EXT-X-STREAM-INF:BANDWIDTH=150000,AVERAGE-BANDWIDTH=900000\n"
                                                "/low/vod.m3u8\n"
                                                "#EXT-X-STREAM-INF:BANDWIDTH=800000\n"
                                                "hls/vod.m3u8\n"));
  // The low variant is fully playable and just as long, so a wrong choice would still export 6
  // seconds. Only the hit counts below can tell the two apart.
  server_.serveFolder("/low/", fixturePath("hls"));
  auto export_ = session(url("/multi.m3u8"), "multi.mp4");
  runExport(*export_);
  ASSERT_EQ(export_->status(), Status::completed) << export_->error()->description;
  EXPECT_NEAR(readBack(out("multi.mp4")).duration, 6.0, 0.1);
  EXPECT_EQ(server_.hits("/low/seg0.ts") + server_.hits("/low/seg1.ts"), 0u);
}

// Each case breaks one thing in an otherwise good playlist. A reply set for a single path takes
// precedence over the folder served around it, so /hole/ has its real segments except for the one
// that answers 404.
TEST_F(HLSTest, FailuresEndAsFailedExportsWithTheirCause) {
  vesk::httptest::HttpServer secure({.tls = true});
  secure.serveFolder("/hls/", fixturePath("hls"));
  std::string playlist = vesk::testing::fileBytes(fixturePath("hls/vod.m3u8"));
  std::string fileSegments = playlist;
  // 7 is the length of "seg0.ts". Should the fixture no longer name that segment, replace() throws
  // instead of leaving the playlist unchanged.
  fileSegments.replace(fileSegments.find("seg0.ts"), 7, "file://" + fixturePath("hls/seg0.ts"));
  server_.setReply("/file.m3u8", HttpReply::ok(fileSegments));
  server_.setReply("/hole/vod.m3u8", HttpReply::ok(playlist));
  server_.serveFolder("/hole/", fixturePath("hls"));
  server_.setReply("/hole/seg1.ts", HttpReply::withStatus(404, "gone"));
  std::string sampleAES = playlist;
  // A key tag applies to the segments that follow it, so it goes before the first #EXTINF.
  sampleAES.insert(sampleAES.find("#EXTINF"), "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"key.bin\"\n");
  server_.setReply("/sample-aes.m3u8", HttpReply::ok(sampleAES));
  server_.serveFolder("/nokey/", fixturePath("hls-aes"));
  server_.setReply("/nokey/key.bin", HttpReply::withStatus(404, ""));
  server_.setReply("/stall/vod.m3u8", HttpReply::ok(playlist));
  server_.serveFolder("/stall/", fixturePath("hls"));
  server_.setReply("/stall/seg2.ts", HttpReply::silent());  // the last segment: no later open to fail
  const std::string middle = vesk::testing::fileBytes(fixturePath("hls/seg1.ts"));
  for (const char* prefix : {"/reset/", "/short/"}) server_.serveFolder(prefix, fixturePath("hls"));
  // Both replies break off after a third of the segment, one by resetting the connection and one
  // by closing it. Neither may pass as a shorter but complete segment.
  server_.setReply("/reset/seg1.ts", HttpReply::resetting(middle, middle.size() / 3));
  server_.setReply("/short/seg1.ts", HttpReply::closing(middle, middle.size() / 3));
  // The short limit keeps the stalled case quick, and its value appears in the expected message
  // below, so the two must change together.
  avfoundation::standin::setNetworkStallLimit(std::chrono::milliseconds(2000));
  struct Case {
    std::string playlist;
    std::string cause;
  };
  const Case cases[] = {
      {url("/hole/vod.m3u8"), "seg1.ts failed: HTTP 404"},
      {url("/nokey/vod.m3u8"), "key.bin failed: HTTP 404"},
      {url("/stall/vod.m3u8"), "stalled for longer than 2000 ms"},
      {url("/reset/vod.m3u8"), "seg1.ts failed: "},  // a segment that breaks off leaves no hole
      {url("/short/vod.m3u8"), "seg1.ts failed: "},
      {url("/hls/live.m3u8"), "live streams cannot be exported"},
      {url("/file.m3u8"), "non-HTTP URL"},
      {url("/sample-aes.m3u8"), "SAMPLE-AES"},
      {secure.baseUrl() + "/hls/vod.m3u8", ""},  // not trusted
      {url("/missing.m3u8"), "HTTP 404"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.playlist);
    // The running index gives each export its own output file, so nothing left by one case can
    // affect the next.
    auto export_ = session(c.playlist, "failed" + std::to_string(index++) + ".mp4");
    runExport(*export_);
    ASSERT_EQ(export_->status(), Status::failed);
    EXPECT_EQ(export_->error()->domain, "AVFoundationErrorDomain");
    // Domain and code are the same for all causes. Only the description tells them apart, which is
    // why the table compares text.
    EXPECT_EQ(export_->error()->code, -11800);
    EXPECT_NE(export_->error()->description.find(c.cause), std::string::npos) << export_->error()->description;
  }
  // The connection was refused before any media was requested.
  EXPECT_EQ(secure.hits("/hls/seg0.ts"), 0u);

  // Trusted through the same control as URL loading, the same server serves.
  foundation::standin::trustAuthority(vesk::httptest::TestAuthority::shared().certificatePem());
  auto trusted = session(secure.baseUrl() + "/hls/vod.m3u8", "trusted.mp4");
  runExport(*trusted);
  EXPECT_EQ(trusted->status(), Status::completed) << trusted->error()->description;
}

// The export is cancelled while it waits for data that will not come, and must end as cancelled,
// not failed.
TEST_F(HLSTest, CancelWhileASegmentStallsEndsCancelled) {
  server_.setReply("/hls/seg1.ts", HttpReply::silent());
  auto export_ = session(url("/hls/vod.m3u8"), "cancel.mp4");
  vesk::testing::Completion completion;
  export_->exportAsynchronously([&] { completion.done(); });
  // Waiting for the request makes sure the export has reached the silent segment. Cancelling
  // earlier would test a different moment.
  ASSERT_TRUE(server_.waitForHits("/hls/seg1.ts", 1, Millis(30000)));
  export_->cancelExport();
  // The file is read straight after cancelExport() returns and again after completion. Equal bytes
  // show that nothing is written once the cancel call is back.
  std::string after = vesk::testing::fileBytes(out("cancel.mp4"));
  ASSERT_TRUE(completion.waitFor());
  EXPECT_EQ(export_->status(), Status::cancelled);
  EXPECT_EQ(vesk::testing::fileBytes(out("cancel.mp4")), after);
}

// A probe has three outcomes: a number for a finished playlist or plain file, indefinite for a
// live stream, and invalid when the address fails or stalls.
TEST_F(HLSTest, ProbeDurations) {
  avfoundation::standin::setNetworkStallLimit(std::chrono::milliseconds(2000));
  server_.setReply("/stall.m3u8", HttpReply::silent());
  struct Case {
    std::string url;
    double seconds;  // NaN: invalid, INFINITY: indefinite
  };
  const Case cases[] = {
      {url("/hls/vod.m3u8"), 6.0},       {url("/media/av.mp4"), 2.0},  // read with ranges
      {url("/hls/live.m3u8"), INFINITY}, {url("/missing.m3u8"), NAN}, {url("/stall.m3u8"), NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto started = std::chrono::steady_clock::now();
    CMTime duration = AVURLAsset::make(*foundation::URL::parse(c.url))->duration();
    // NaN and infinity are only markers in the table, and each leads to its own check, since
    // EXPECT_NEAR works for neither.
    if (std::isnan(c.seconds)) {
      EXPECT_FALSE(duration.isValid);
    } else if (std::isinf(c.seconds)) {
      EXPECT_TRUE(duration.isIndefinite);
    } else {
      EXPECT_NEAR(duration.seconds(), c.seconds, 0.1);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // not the default 30 s
  }

  // Opened once, however often and from wherever it is asked.
  auto asset = AVURLAsset::make(*foundation::URL::parse(url("/hls/vod.m3u8")));
  // The second thread asks while this one does, so opening must be guarded and not just
  // remembered. It uses the local asset by reference and is joined before the counts are read.
  std::thread other([&] { asset->duration(); });
  asset->duration();
  asset->tracks();
  other.join();
  EXPECT_EQ(server_.hits("/hls/vod.m3u8"), 2u);  // once here, once in the table
}

}  // namespace
