// The trimmer through the bridge over the real export sessions: ranges,
// names, sources, passthrough and re-encoding, and clips of one name.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "MediaModuleFixture.h"
#include "media/MediaTrimModule.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using media::MediaTrimModule;

// The extra 1e-6 keeps a difference of exactly 0.04 s within the tolerance despite floating-point
// rounding.
constexpr double kFrame = 0.04 + 1e-6;
// The wider tolerance for passthrough, where the copy starts at a keyframe that may lie before the
// requested start.
constexpr double kGop = 1.0;
// Compared as a whole, so a change of wording in the module has to be made here too.
constexpr const char* kInvalidRange = "切片起止时间无效";
constexpr const char* kNoExporter = "无法初始化视频切片导出器";

class MediaTrimTest : public MediaModuleTest {
 protected:
  // The clock is static in the module and outlives the test; the empty function takes back
  // whatever a test installed.
  ~MediaTrimTest() override { MediaTrimModule::setSecondsClock({}); }

  // Starts a trim without waiting. The default name always leads to clip.mp4, so trims that don't
  // pass a name share one target.
  std::shared_ptr<PendingPromise> trim(const std::string& source, double startMs, double endMs,
                                       const std::string& name = "clip") {
    return bridge_.call("MediaTrim", "trimMp4", {source, startMs, endMs, name});
  }
  // Awaits the trim for up to 60 s; the outcome is empty when it has not settled by then.
  std::optional<PromiseOutcome> trimmed(const std::string& source, double startMs, double endMs,
                                        const std::string& name = "clip") {
    return bridge_.await(trim(source, startMs, endMs, name), std::chrono::seconds(60));
  }
  std::string clipPath(const std::string& fileName) const { return caches("vesk_trims/" + fileName); }
  // Every entry of the clips' folder, hidden ones too.
  std::vector<std::string> trimsFolder() const {
    // The folder has to exist, since the iterator throws otherwise, so a test calls this after at
    // least one trim has succeeded. Sorting is needed because directory order is unspecified.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(clipPath(""))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(MediaTrimTest, Ranges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    double startMs;
    double endMs;
    std::string code;  // empty: resolves
    // The length of the accepted range, not of the media: 1500 to 5000 reports 3500 although the 2
    // s source leaves 0.5 s of video.
    double durationMs = 0;
    double start = 0;   // of the clip's media, seconds
    double length = 0;  // of the clip's video, seconds
  };
  // A negative or NaN start counts as 0, so -500 to 300 reports 300. The range must be longer than
  // 200 ms: 200 is refused and 201 passes. A range wholly past the end, 3000 to 4000, gets through
  // the parameter check and fails in the export.
  const Case cases[] = {
      {-500, 300, "", 300, 0, 0.3}, {0, 200, "E_PARAM"},
      {0, 201, "", 201, 0, 0.2},    {nan, 1000, "", 1000, 0, 1.0},
      {0, nan, "E_PARAM"},          {0, infinity, "E_PARAM"},
      {0, 1e300, "E_PARAM"},        {1500, 5000, "", 3500, 0, 0.5},  // cut at the end of the source
      {3000, 4000, "E_EXPORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.startMs) + " " + std::to_string(c.endMs));
    auto outcome = trimmed(fixturePath("av.mp4"), c.startMs, c.endMs);
    if (c.code == "E_PARAM") {
      expectRejected(outcome, "E_PARAM", kInvalidRange);
      continue;
    }
    // For an export failure the code and the presence of an error are checked, and the message is
    // left open.
    if (!c.code.empty()) {
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->code, c.code);
      EXPECT_TRUE(outcome->error.has_value());
      continue;
    }
    const Value result = resolvedValue(outcome);
    EXPECT_EQ(result["durationMs"].asNumber(), c.durationMs);
    EXPECT_EQ(result["publicUri"], result["cacheUri"]);
    const std::string path = pathOfFileUri(result["cacheUri"].asString());
    EXPECT_EQ(result["sizeBytes"].asNumber(), static_cast<double>(fs::file_size(path)));
    auto video = videoTimes(path);
    // Fatal, because the next two lines dereference the result.
    ASSERT_TRUE(video.has_value());
    EXPECT_NEAR(video->start, c.start, kFrame);
    EXPECT_NEAR(video->duration, c.length, kFrame);
  }
}

TEST_F(MediaTrimTest, FileNames) {
  // A fixed clock makes the name built for a blank display name predictable.
  MediaTrimModule::setSecondsClock([] { return 1700000000; });
  // Spaces and slashes inside the name become underscores while Chinese characters stay. The emoji
  // gives a single underscore although it takes two UTF-16 units. Outer blanks are cut, and an
  // existing extension is recognised in either case, so a.MP4 gains no second one.
  const std::pair<std::string, std::string> cases[] = {
      {"我的 clip/1", "我的_clip_1.mp4"},
      {"a.MP4", "a.MP4"},
      {"", "vesk_clip_1700000000.mp4"},
      {".", "..mp4"},
      {"🎵x", "_x.mp4"},
      {"  a  ", "a.mp4"},
  };
  for (const auto& [displayName, fileName] : cases) {
    SCOPED_TRACE(displayName);
    const Value result = resolvedValue(trimmed(fixturePath("av.mp4"), 0, 500, displayName));
    EXPECT_EQ(result["fileName"].asString(), fileName);
    EXPECT_EQ(pathOfFileUri(result["cacheUri"].asString()), clipPath(fileName));
    EXPECT_TRUE(readBack(clipPath(fileName)).opened);
  }
}

TEST_F(MediaTrimTest, Sources) {
  {
    SCOPED_TRACE("no URL");
    for (const char* source : {"", "  ", "file://a b"})
      expectRejected(trimmed(source, 0, 500), "E_PARAM", "源视频路径无效");
  }
  {
    SCOPED_TRACE("a plain path and a loopback URL");
    for (const std::string& source : {fixturePath("av.mp4"), url("/media/av.mp4")})
      EXPECT_NEAR(videoTimes(pathOfFileUri(resolvedValue(trimmed(source, 0, 1000))["cacheUri"].asString()))->duration,
                  1.0, kFrame);
  }
  {
    SCOPED_TRACE("no session");
    expectRejected(trimmed(fixturePath("corrupt.mp4"), 0, 500), "E_EXPORT", kNoExporter);
    // Set after the corrupt file's trim, so that the refusal falls on the next one, whose source
    // is good.
    avfoundation::standin::refuseNextExportSessions(1);
    expectRejected(trimmed(fixturePath("av.mp4"), 0, 500), "E_EXPORT", kNoExporter);
  }
  {
    SCOPED_TRACE("cancelled");
    server_.serveFolder("/hls/", fixturePath("hls"));
    // The second segment never gets its answer, which keeps the export running until it is
    // cancelled.
    server_.setReply("/hls/seg1.ts", HttpReply::silent());
    auto promise = trim(url("/hls/vod.m3u8"), 0, 5000);
    // The hit proves the export is under way; cancelling earlier could find nothing to cancel.
    ASSERT_TRUE(server_.waitForHits("/hls/seg1.ts", 1, Millis(30000)));
    avfoundation::standin::cancelRunningExports();
    auto outcome = bridge_.await(promise, std::chrono::seconds(60));
    expectRejected(outcome, "E_CANCELLED", "切片导出已取消");
    EXPECT_TRUE(outcome->error.has_value());
  }
  // The one clip comes from the two successful trims above, which share the default name. The
  // refused, failed and cancelled ones add nothing.
  EXPECT_EQ(trimsFolder(), (std::vector<std::string>{"clip.mp4"}));  // no partial file left
}

TEST_F(MediaTrimTest, PassthroughCopiesFromTheKeyframeAndOthersAreEncoded) {
  {
    SCOPED_TRACE("passthrough");
    const std::string source = fixturePath("av.mp4");
    const std::string clip = pathOfFileUri(resolvedValue(trimmed(source, 1200, 1800, "copy"))["cacheUri"].asString());
    EXPECT_EQ(readBack(clip).codecs, readBack(source).codecs);
    const std::string keyframe = videoKeyframe(clip);
    // Two empty strings would compare equal below, so an unreadable clip has to stop the test
    // here.
    ASSERT_FALSE(keyframe.empty());
    // The clip's first packet must be the source's last keyframe at or before 1.2 s, byte for
    // byte. Comparing to a bool keeps raw packet bytes out of a failure message.
    EXPECT_TRUE(keyframe == videoKeyframe(source, 1.2)) << "the clip starts with another packet";
    EXPECT_NEAR(videoTimes(clip)->duration, 0.6, kGop);
  }
  {
    SCOPED_TRACE("WebM");
    const std::string clip =
        pathOfFileUri(resolvedValue(trimmed(fixturePath("vp8.webm"), 500, 1500, "encoded"))["cacheUri"].asString());
    // VP8 is not carried over into the MP4: the clip has to come out as H.264 and AAC.
    EXPECT_EQ(readBack(clip).codecs, (std::vector<std::string>{"h264", "aac"}));
    EXPECT_NEAR(videoTimes(clip)->duration, 1.0, kFrame);
  }
}

// The blocks depend on their order: each of the first three leaves the a.mp4 that the next one, or
// the final listing, relies on.
TEST_F(MediaTrimTest, ClipsOfOneName) {
  const std::string source = fixturePath("av.mp4");
  {
    SCOPED_TRACE("a second trim replaces the first");
    resolvedValue(trimmed(source, 0, 1500, "a"));
    resolvedValue(trimmed(source, 0, 700, "a"));
    EXPECT_NEAR(videoTimes(clipPath("a.mp4"))->duration, 0.7, kFrame);
  }
  {
    SCOPED_TRACE("a clip cut from itself");
    // Source and target are the same file, so the clip may replace it only once the export has
    // finished reading. A length of 0.4 s, down from 0.7, shows that the replacement took place.
    const Value result = resolvedValue(trimmed(clipPath("a.mp4"), 0, 400, "a"));
    EXPECT_EQ(pathOfFileUri(result["cacheUri"].asString()), clipPath("a.mp4"));
    EXPECT_NEAR(videoTimes(clipPath("a.mp4"))->duration, 0.4, kFrame);
  }
  {
    SCOPED_TRACE("a failing export keeps the older clip");
    // Taken before the failing trim, so the comparison at the end covers the content and not just
    // the file's existence.
    const std::string older = fileBytes(clipPath("a.mp4"));
    auto outcome = trimmed(url("/missing.mp4"), 0, 400, "a");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->code, "E_EXPORT");
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->message, outcome->error->description);
    // The HTTP status of the missing file has to survive into the message the caller sees.
    EXPECT_NE(outcome->message.find("404"), std::string::npos) << outcome->message;
    EXPECT_EQ(fileBytes(clipPath("a.mp4")), older);
  }
  {
    SCOPED_TRACE("two blank names in one second");
    MediaTrimModule::setSecondsClock([] { return 42; });
    // Both trims start before either is awaited and read the same second, so they want the same
    // name; one has to receive the suffix _1.
    auto first = trim(source, 0, 1000, "");
    auto second = trim(source, 0, 1000, " ");
    // A set, because the test does not fix which of the two trims gets the plain name.
    std::set<std::string> names;
    for (const auto& promise : {first, second}) {
      const Value result = resolvedValue(bridge_.await(promise, std::chrono::seconds(60)));
      names.insert(result["fileName"].asString());
      EXPECT_NEAR(videoTimes(pathOfFileUri(result["cacheUri"].asString()))->duration, 1.0, kFrame);
    }
    EXPECT_EQ(names, (std::set<std::string>{"vesk_clip_42.mp4", "vesk_clip_42_1.mp4"}));
  }
  EXPECT_EQ(trimsFolder(), (std::vector<std::string>{"a.mp4", "vesk_clip_42.mp4", "vesk_clip_42_1.mp4"}));
}

}  // namespace
}  // namespace vesk::testing
