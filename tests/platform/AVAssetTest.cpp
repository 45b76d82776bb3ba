// The asset over libavformat: durations, tracks and the input rules for local
// files.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "MediaTestSupport.h"
#include "TempFolder.h"
#include "avfoundation/AVAssetExportSession.h"
#include "avfoundation/AVAudioFile.h"
#include "avfoundation/AVURLAsset.h"

namespace {

using avfoundation::AVURLAsset;
using avfoundation::CMTime;
using vesk::testing::fixtureURL;

// A time is value / timescale, so 0.5 seconds at 600 is 300. Indefinite is valid but not numeric,
// and its seconds are NaN, so code that does arithmetic has to ask isNumeric() and not just
// isValid.
TEST(CMTime, FlagsAndSeconds) {
  CMTime half = CMTime::makeWithSeconds(0.5, 600);
  EXPECT_EQ(half.value, 300);
  EXPECT_EQ(half.timescale, 600);
  EXPECT_TRUE(half.isNumeric());
  EXPECT_FALSE(CMTime::invalid().isValid);
  EXPECT_TRUE(std::isnan(CMTime::invalid().seconds()));
  EXPECT_TRUE(CMTime::indefinite().isValid);
  EXPECT_FALSE(CMTime::indefinite().isNumeric());
  EXPECT_TRUE(std::isnan(CMTime::indefinite().seconds()));
  EXPECT_TRUE(std::isinf(CMTime::positiveInfinity().seconds()));
  EXPECT_TRUE(CMTime::makeWithSeconds(INFINITY, 600).isPositiveInfinity);
  // The second member is a duration, not an end: the range starts at 1, lasts 2.5 and so ends at
  // 3.5.
  avfoundation::CMTimeRange range{CMTime::makeWithSeconds(1, 600), CMTime::makeWithSeconds(2.5, 600)};
  EXPECT_TRUE(range.isValid());
  EXPECT_DOUBLE_EQ(range.end().seconds(), 3.5);
}

// A synchronous duration() reports failure as an invalid time. Garbage bytes, a missing file, a
// local playlist and an unsupported scheme all end the same way.
TEST(AVURLAsset, DurationsOfLocalMedia) {
  vesk::testing::TempFolder folder;
  std::string garbage = folder.write("garbage.mp4", std::string(4096, 'x'));
  struct Case {
    foundation::URL url;
    double seconds;  // NaN: invalid
    double tolerance;
  };
  const Case cases[] = {
      {fixtureURL("av.mp4"), 2.0, 0.05},
      // Containers that only estimate from the bit rate are measured.
      {fixtureURL("tone.aac"), 12.5, 0.05},
      {fixtureURL("tone.mp3"), 3.0, 0.06},
      {fixtureURL("hls/seg0.ts"), 2.0, 0.1},
      {foundation::URL::fileURL(garbage), NAN, 0},
      {foundation::URL::fileURL(folder.path().string() + "/missing.mp4"), NAN, 0},
      // No playlist demuxer for local files: a playlist could name any file.
      {fixtureURL("hls/vod.m3u8"), NAN, 0},
      {*foundation::URL::parse("ftp://127.0.0.1/a.mp4"), NAN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.absoluteString());
    CMTime duration = AVURLAsset::make(c.url)->duration();
    // NaN is unequal even to itself, so the marker for an invalid duration must be found with
    // isnan.
    if (std::isnan(c.seconds)) {
      EXPECT_FALSE(duration.isValid);
    } else {
      ASSERT_TRUE(duration.isNumeric());
      EXPECT_NEAR(duration.seconds(), c.seconds, c.tolerance);
    }
  }
}

// Four loads are started before any is awaited, so they can overlap on one asset. Each must get
// the duration on a thread other than the caller's.
TEST(AVURLAsset, LoadsOnceOnALoadingThreadFromManyCallers) {
  auto asset = AVURLAsset::make(fixtureURL("av.mp4"));
  // Both vectors get their full size first: the callbacks hold references to them, and growing
  // would move the elements. Each callback writes only its own index, so no lock is needed.
  std::vector<vesk::testing::Completion> completions(4);
  std::vector<double> seconds(4);
  for (std::size_t i = 0; i < completions.size(); ++i) {
    // The index is captured by value, because the loop has moved on by the time a callback runs.
    asset->loadDuration([&, i](foundation::Result<CMTime> result) {
      seconds[i] = result ? result.value().seconds() : -1;
      completions[i].done();
    });
  }
  for (std::size_t i = 0; i < completions.size(); ++i) {
    // Waiting comes before reading seconds[i], since the callback stores the value and then
    // signals.
    ASSERT_TRUE(completions[i].waitFor());
    EXPECT_NE(completions[i].thread(), std::this_thread::get_id());
    EXPECT_NEAR(seconds[i], 2.0, 0.05);
  }
  vesk::testing::Completion failed;
  bool wasError = false;
  // The asset is a temporary that the test does not keep, yet the callback must still arrive, here
  // with an error.
  AVURLAsset::make(fixtureURL("nothing-here.mp4"))->loadDuration([&](foundation::Result<CMTime> result) {
    wasError = !result.ok();
    failed.done();
  });
  ASSERT_TRUE(failed.waitFor());
  EXPECT_TRUE(wasError);
}

// Width is the stored one, before the rotation is applied: 1920 for a recording that is shown 1080
// wide. The VP8 track does not fit MPEG-4, which decides the presets in the next test.
TEST(AVURLAsset, TracksAndRotation) {
  auto tracks = AVURLAsset::make(fixtureURL("rot90.mp4"))->tracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].codec, "h264");
  EXPECT_EQ(tracks[0].width, 1920);
  EXPECT_EQ(tracks[0].rotationDegrees, 90);
  auto webm = AVURLAsset::make(fixtureURL("vp8.webm"))->tracks();
  ASSERT_EQ(webm.size(), 2u);
  EXPECT_FALSE(webm[0].fitsMPEG4);
}

// Passthrough is offered when the tracks can go into an MPEG-4 file unchanged, and M4A when there
// is sound. So vp8.webm loses passthrough, the silent colours.mp4 loses M4A, and mp3.flv keeps all
// three in spite of its container.
TEST(AVAssetExportSession, PresetsByWhatTheAssetHolds) {
  using avfoundation::AVAssetExportSession;
  using Presets = std::vector<std::string>;
  vesk::testing::TempFolder folder;
  std::string garbage = folder.write("garbage.mp4", std::string(4096, 'x'));
  struct Case {
    foundation::URL url;
    Presets presets;
  };
  const Case cases[] = {
      {fixtureURL("av.mp4"),
       {"AVAssetExportPresetPassthrough", "AVAssetExportPresetHighestQuality", "AVAssetExportPresetAppleM4A"}},
      {fixtureURL("vp8.webm"), {"AVAssetExportPresetHighestQuality", "AVAssetExportPresetAppleM4A"}},
      {fixtureURL("colours.mp4"), {"AVAssetExportPresetPassthrough", "AVAssetExportPresetHighestQuality"}},
      {fixtureURL("mp3.flv"),
       {"AVAssetExportPresetPassthrough", "AVAssetExportPresetHighestQuality", "AVAssetExportPresetAppleM4A"}},
      {foundation::URL::fileURL(garbage), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.absoluteString());
    // The vectors are compared whole, so the order of the presets is fixed too.
    EXPECT_EQ(AVAssetExportSession::exportPresets(AVURLAsset::make(c.url)), c.presets);
  }
}

TEST(AVAudioFile, ReadsPCMAtTheRateAsked) {
  auto file = avfoundation::AVAudioFile::open(fixtureURL("tone.mp3"), 16000, 1);
  ASSERT_TRUE(file.ok()) << file.error().description;
  std::size_t frames = 0;
  int peak = 0;
  // An empty chunk marks the end, while an error is a result that is not ok. A read asks for 4000
  // frames, a quarter of a second at 16000, so the 3 second tone takes about 12 reads.
  for (;;) {
    auto chunk = file.value()->read(4000);
    ASSERT_TRUE(chunk.ok());
    if (chunk.value().empty()) break;
    // With one channel, the number of samples equals the number of frames.
    frames += chunk.value().size();
    // Widening to int first gives -32768 a positive counterpart, which 16 bits cannot hold.
    for (std::int16_t s : chunk.value()) peak = std::max(peak, std::abs(static_cast<int>(s)));
  }
  EXPECT_NEAR(frames / 16000.0, 3.0, 0.1);
  EXPECT_GT(peak, 1000);  // the tone, not silence
  // A file without sound is refused at open, not at the first read.
  EXPECT_FALSE(avfoundation::AVAudioFile::open(fixtureURL("colours.mp4"), 16000, 1).ok());
}

}  // namespace
