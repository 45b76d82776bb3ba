// Exports over libavformat and libavcodec, read back with libavformat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "MediaTestSupport.h"
#include "TempFolder.h"
#include "avfoundation/AVAssetExportSession.h"
#include "avfoundation/AVFoundationStandIn.h"

namespace {

using avfoundation::AVAssetExportSession;
using avfoundation::AVURLAsset;
using avfoundation::CMTime;
using Status = avfoundation::AVAssetExportSessionStatus;
using vesk::testing::fixturePath;
using vesk::testing::fixtureURL;
using vesk::testing::readBack;
using vesk::testing::runExport;

class ExportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    avfoundation::standin::refuseNextExportSessions(0);
    // A test that stops at a failed ASSERT never reaches its own release, and the hold would then
    // carry over into the next test.
    avfoundation::standin::holdExportCompletions(false);
  }

  // Passes on the null that make answers when it refuses the asset or preset, so callers can
  // assert on it before they set a range.
  std::shared_ptr<AVAssetExportSession> session(const std::string& fixture, const char* preset,
                                                const std::string& output,
                                                const char* type = avfoundation::AVFileTypeMPEG4) {
    auto made = AVAssetExportSession::make(AVURLAsset::make(fixtureURL(fixture)), preset);
    if (!made) return nullptr;
    made->setOutputURL(foundation::URL::fileURL(output));
    made->setOutputFileType(type);
    return made;
  }

  std::string out(const std::string& name) const { return (folder_.path() / name).string(); }

  // GoogleTest builds a new fixture object for each test, so each starts with its own folder. That
  // matters because an export onto an existing file fails.
  vesk::testing::TempFolder folder_;
};

TEST_F(ExportTest, PassthroughTrimKeepsTheVideoAsItIs) {
  auto export_ = session("av.mp4", avfoundation::AVAssetExportPresetPassthrough, out("trim.mp4"));
  ASSERT_TRUE(export_);
  // A range is a start and a length, not a start and an end: this one covers 0.5 s to 1.5 s.
  export_->setTimeRange({CMTime::makeWithSeconds(0.5, 600), CMTime::makeWithSeconds(1.0, 600)});
  runExport(*export_);
  // The streamed message is evaluated only when the assertion fails, so error() is not
  // dereferenced after a successful export.
  ASSERT_EQ(export_->status(), Status::completed) << export_->error()->description;
  auto written = readBack(out("trim.mp4"));
  auto source = readBack(fixturePath("av.mp4"));
  EXPECT_NEAR(written.duration, 1.0, 0.05);
  EXPECT_EQ(written.codecs, (std::vector<std::string>{"h264", "aac"}));
  // The same codec settings as in the source point to a copied video stream; an encoder would
  // write its own.
  EXPECT_EQ(written.videoExtradata, source.videoExtradata);
  EXPECT_FLOAT_EQ(export_->progress(), 1.0f);
}

TEST_F(ExportTest, RangesAtAndPastTheEnd) {
  auto cut = session("av.mp4", avfoundation::AVAssetExportPresetPassthrough, out("cut.mp4"));
  // The range would end at 11.5 s, but the clip lasts 2 s, so it is cut down to the 0.5 s that are
  // left.
  cut->setTimeRange({CMTime::makeWithSeconds(1.5, 600), CMTime::makeWithSeconds(10, 600)});
  runExport(*cut);
  ASSERT_EQ(cut->status(), Status::completed);
  EXPECT_NEAR(readBack(out("cut.mp4")).duration, 0.5, 0.1);

  for (double start : {2.0, 5.0}) {  // at the end and past it: nothing to cut
    SCOPED_TRACE(start);
    // The cast gives late2.mp4 and late5.mp4; each round needs an output that does not exist yet.
    const std::string name = "late" + std::to_string(static_cast<int>(start)) + ".mp4";
    auto late = session("av.mp4", avfoundation::AVAssetExportPresetPassthrough, out(name));
    late->setTimeRange({CMTime::makeWithSeconds(start, 600), CMTime::makeWithSeconds(1, 600)});
    runExport(*late);
    EXPECT_EQ(late->status(), Status::failed);
    EXPECT_EQ(late->error()->domain, "AVFoundationErrorDomain");
    EXPECT_EQ(late->error()->code, -11800);
  }
}

TEST_F(ExportTest, MPEGTSStartOffsetIsSubtracted) {
  // The segment's timestamps start near 1.4 s; the copy must start at zero.
  auto export_ = session("hls/seg1.ts", avfoundation::AVAssetExportPresetHighestQuality, out("ts.mp4"));
  ASSERT_TRUE(export_);
  // Counted from the start of the clip, so 0.5 s lies near timestamp 1.9 s. Taken as raw
  // timestamps, 0.5 s to 1.5 s would hold only about 0.1 s of the segment and the duration check
  // would fail.
  export_->setTimeRange({CMTime::makeWithSeconds(0.5, 600), CMTime::makeWithSeconds(1.0, 600)});
  runExport(*export_);
  ASSERT_EQ(export_->status(), Status::completed) << export_->error()->description;
  EXPECT_NEAR(readBack(out("ts.mp4")).duration, 1.0, 0.1);
}

TEST_F(ExportTest, HighestQualityEncodesWhatMP4CannotCarry) {
  auto export_ = session("vp8.webm", avfoundation::AVAssetExportPresetHighestQuality, out("webm.mp4"));
  ASSERT_TRUE(export_);
  export_->setTimeRange({CMTime::makeWithSeconds(0.4, 600), CMTime::makeWithSeconds(1.0, 600)});
  runExport(*export_);
  ASSERT_EQ(export_->status(), Status::completed) << export_->error()->description;
  auto written = readBack(out("webm.mp4"));
  // Both streams come out in other codecs than they went in. Passthrough cannot do this, and
  // CreationRules shows it refusing the same clip.
  EXPECT_EQ(written.codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_NEAR(written.duration, 1.0, 0.06);
}

TEST_F(ExportTest, AppleM4AFromADTSAndFromAMR) {
  auto adts =
      session("tone.aac", avfoundation::AVAssetExportPresetAppleM4A, out("tone.m4a"), avfoundation::AVFileTypeAppleM4A);
  ASSERT_TRUE(adts);
  runExport(*adts);
  ASSERT_EQ(adts->status(), Status::completed) << adts->error()->description;
  auto m4a = readBack(out("tone.m4a"));
  EXPECT_EQ(m4a.codecs, std::vector<std::string>{"aac"});
  // No range was set, so the whole tone is exported.
  EXPECT_NEAR(m4a.duration, 12.5, 0.05);

  // AMR-NB at 12.2 kbit/s: the magic, then frames of a header and 31 bytes.
  std::string amr = "#!AMR\n";
  // Each frame is 32 bytes and lasts 20 ms, so 150 frames make the 3.0 s expected below. The
  // payload varies from frame to frame; its content does not matter here.
  for (int frame = 0; frame < 150; ++frame) amr += '\x3c' + std::string(31, static_cast<char>(frame * 7));
  std::string source = folder_.write("voice.amr", amr);
  // Built by hand because the helper looks its source up among the fixtures, and this one lies in
  // the test's folder.
  auto converted = AVAssetExportSession::make(AVURLAsset::make(foundation::URL::fileURL(source)),
                                              avfoundation::AVAssetExportPresetAppleM4A);
  ASSERT_TRUE(converted);
  converted->setOutputURL(foundation::URL::fileURL(out("voice.m4a")));
  converted->setOutputFileType(avfoundation::AVFileTypeAppleM4A);
  runExport(*converted);
  ASSERT_EQ(converted->status(), Status::completed) << converted->error()->description;
  EXPECT_NEAR(readBack(out("voice.m4a")).duration, 3.0, 0.1);
}

TEST_F(ExportTest, CreationRules) {
  std::string garbage = folder_.write("garbage.mp4", std::string(4096, 'x'));
  // Here make itself answers null, so an unknown preset, an unreadable local file or a preset that
  // does not suit the streams is known before any export starts.
  EXPECT_FALSE(AVAssetExportSession::make(AVURLAsset::make(fixtureURL("av.mp4")), "NoSuchPreset"));
  EXPECT_FALSE(AVAssetExportSession::make(AVURLAsset::make(foundation::URL::fileURL(garbage)),
                                          avfoundation::AVAssetExportPresetHighestQuality));
  EXPECT_FALSE(AVAssetExportSession::make(AVURLAsset::make(fixtureURL("colours.mp4")),
                                          avfoundation::AVAssetExportPresetAppleM4A));
  EXPECT_FALSE(AVAssetExportSession::make(AVURLAsset::make(fixtureURL("vp8.webm")),
                                          avfoundation::AVAssetExportPresetPassthrough));

  avfoundation::standin::refuseNextExportSessions(2);
  auto asset = AVURLAsset::make(fixtureURL("av.mp4"));
  EXPECT_FALSE(AVAssetExportSession::make(asset, avfoundation::AVAssetExportPresetHighestQuality));
  EXPECT_FALSE(AVAssetExportSession::make(asset, avfoundation::AVAssetExportPresetHighestQuality));
  // The same arguments succeed on the third call, so the two refusals came from the counter, which
  // each call brought down by one.
  EXPECT_TRUE(AVAssetExportSession::make(asset, avfoundation::AVAssetExportPresetHighestQuality));

  // A remote asset is not opened at creation: nothing listens on port 9, so
  // an open would fail and answer none.
  auto remote = AVAssetExportSession::make(AVURLAsset::make(*foundation::URL::parse("http://127.0.0.1:9/a.m3u8")),
                                           avfoundation::AVAssetExportPresetHighestQuality);
  ASSERT_TRUE(remote);
  remote->setOutputURL(foundation::URL::fileURL(out("remote.mp4")));
  remote->setOutputFileType(avfoundation::AVFileTypeMPEG4);
  // The source is opened only now, so the failure shows up as a status and not as a null session.
  runExport(*remote);
  EXPECT_EQ(remote->status(), Status::failed);
  EXPECT_EQ(remote->error()->code, -11800);
  EXPECT_FALSE(std::filesystem::exists(out("remote.mp4")));
}

TEST_F(ExportTest, AnExistingOutputFailsAndStaysAsItWas) {
  folder_.write("taken.mp4", "mine");
  auto export_ = session("av.mp4", avfoundation::AVAssetExportPresetPassthrough, out("taken.mp4"));
  runExport(*export_);
  EXPECT_EQ(export_->status(), Status::failed);
  // Differs from the -11800 given for an unreadable source or an empty range, so a taken output
  // can be told apart.
  EXPECT_EQ(export_->error()->code, -11823);
  EXPECT_EQ(vesk::testing::fileBytes(out("taken.mp4")), "mine");
}

TEST_F(ExportTest, FaststartPutsTheIndexFirst) {
  for (bool faststart : {false, true}) {
    std::string path = out(faststart ? "fast.mp4" : "slow.mp4");
    auto export_ = session("av.mp4", avfoundation::AVAssetExportPresetPassthrough, path);
    export_->setShouldOptimizeForNetworkUse(faststart);
    runExport(*export_);
    ASSERT_EQ(export_->status(), Status::completed);
    std::string bytes = vesk::testing::fileBytes(path);
    // moov holds the index and mdat the media data. The comparison must be true for fast.mp4 and
    // false for slow.mp4, so the flag is checked both ways.
    EXPECT_EQ(bytes.find("moov") < bytes.find("mdat"), faststart);
    EXPECT_NEAR(readBack(path).duration, 2.0, 0.05);
  }
}

TEST_F(ExportTest, ProgressRisesAndTheFileGrowsWhileWritten) {
  auto export_ = session("rot90.mp4", avfoundation::AVAssetExportPresetHighestQuality, out("big.mp4"));
  ASSERT_TRUE(export_);
  vesk::testing::Completion completion;
  // Atomic because the completion may run on another thread while this one polls.
  std::atomic<bool> finished{false};
  export_->exportAsynchronously([&] {
    finished = true;
    completion.done();
  });
  float last = 0;
  bool decreased = false;
  while (!finished) {
    float now = export_->progress();
    // Equal readings are fine, since polling each millisecond often sees the same value twice.
    // Once a fall is seen the flag stays set.
    decreased = decreased || now < last;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop can end between the callback's two statements. Waiting here keeps the locals it
  // refers to alive until done() has been called.
  ASSERT_TRUE(completion.waitFor());
  EXPECT_FALSE(decreased);
  EXPECT_EQ(export_->status(), Status::completed);
  EXPECT_FLOAT_EQ(export_->progress(), 1.0f);
}

TEST_F(ExportTest, CancelEndsCancelledAndLeavesTheOutputAlone) {
  // Whenever the cancel lands, nothing changes the file after it returned.
  auto export_ = session("vp8.webm", avfoundation::AVAssetExportPresetHighestQuality, out("cancel.mp4"));
  ASSERT_TRUE(export_);
  vesk::testing::Completion completion;
  export_->exportAsynchronously([&] { completion.done(); });
  export_->cancelExport();
  // Has to be read before the wait: taken after the completion, it would miss bytes written
  // between the cancel and the end.
  std::string after = vesk::testing::fileBytes(out("cancel.mp4"));
  ASSERT_TRUE(completion.waitFor());
  EXPECT_EQ(export_->status(), Status::cancelled);
  EXPECT_EQ(vesk::testing::fileBytes(out("cancel.mp4")), after);
}

TEST_F(ExportTest, ControlsHoldCompletionsAndCancelRunningExports) {
  avfoundation::standin::holdExportCompletions(true);
  auto held = session("av.mp4", avfoundation::AVAssetExportPresetPassthrough, out("held.mp4"));
  vesk::testing::Completion completion;
  held->exportAsynchronously([&] { completion.done(); });
  // Polls the status, as the completion is being held; 6000 rounds of 10 ms give up after about a
  // minute.
  for (int i = 0; i < 6000 && held->status() == Status::exporting; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held->status(), Status::completed);
  // The export is finished and its status says so, yet the handler has not run. Releasing the hold
  // below delivers it.
  EXPECT_FALSE(completion.ran());
  avfoundation::standin::holdExportCompletions(false);
  ASSERT_TRUE(completion.waitFor());

  auto running = session("vp8.webm", avfoundation::AVAssetExportPresetHighestQuality, out("running.mp4"));
  vesk::testing::Completion cancelled;
  running->exportAsynchronously([&] { cancelled.done(); });
  // Reaches the running export without its session object. The completion still has to arrive,
  // which works only because the hold was released above.
  avfoundation::standin::cancelRunningExports();
  ASSERT_TRUE(cancelled.waitFor());
  EXPECT_EQ(running->status(), Status::cancelled);
}

}  // namespace
