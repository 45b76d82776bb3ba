// Frame and view snapshots through the bridge: real pictures, targets and
// sizes, the frame fallbacks, names, files, the photo library and pruning.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "SnapshotFixture.h"
#include "avfoundation/AVPlayer.h"
#include "avfoundation/AVPlayerItemVideoOutput.h"
#include "avfoundation/AVPlayerLayer.h"
#include "foundation/FileManager.h"
#include "jshost/Bridge.h"
#include "media/VideoSnapshotModule.h"

namespace vesk::testing {
namespace {

using avfoundation::CMTime;

// Puts a red view of 20 by 10 points and a clear one into the key window. Pictures come out at
// three pixels a point, so the red view gives 60 by 30 pixels and the whole window 300 by 150.
class ViewSnapshotTest : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    redTag_ = host_.bridge().createView("TalvixVideoView", {});
    host_.settle();
    red_ = host_.bridge().viewForTag(redTag_);
    ASSERT_TRUE(red_);
    red_->setFrame({10, 10, 20, 10});
    red_->setBackgroundColor({1, 0, 0, 1});
    window_->addSubview(red_);
    window_->addSubview(std::make_shared<uikit::UIView>(uikit::CGRect{50, 10, 40, 30}));  // clear
  }
  void TearDown() override {
    // Walks a copy of the list, because each removal changes the window's own list during the
    // loop.
    for (const auto& view : std::vector(window_->subviews())) view->removeFromSuperview();
    SnapshotTest::TearDown();
  }

  // Tag 0 stands for the key window. With save left false the picture goes to the snapshot folder
  // only and the photo library is not involved.
  jshost::PromiseOutcome bitmap(double tag, const std::string& hint = "c", bool save = false) {
    return snapshot("captureViewBitmap", {tag, hint, save});
  }
  Picture pictureOf(const jshost::PromiseOutcome& outcome) { return decodePng(pathOf(outcome.value["fileUri"])); }

  std::int64_t redTag_ = 0;
  std::shared_ptr<uikit::UIView> red_;
};

TEST_F(ViewSnapshotTest, TheKeyWindowAndATaggedViewComeOutAsTheirPixels) {
  auto window = bitmap(0);
  ASSERT_TRUE(window.resolved) << window.code << " " << window.message;
  EXPECT_EQ(window.value["width"].asNumber(), 300);
  EXPECT_EQ(window.value["height"].asNumber(), 150);
  EXPECT_EQ(window.value["fileUri"].asString(), window.value["contentUri"].asString());
  Picture picture = pictureOf(window);
  ASSERT_EQ(picture.width, 300);
  ASSERT_EQ(picture.height, 150);
  // Pixel (45, 45) is point (15, 15), inside the red frame, which spans 10 to 30 across and 10 to
  // 20 down. The corner pixel lies outside both subviews and shows the window's white.
  EXPECT_TRUE(near(picture.at(45, 45), kRed));
  EXPECT_TRUE(near(picture.at(0, 0), kWhite));

  auto red = bitmap(static_cast<double>(redTag_));
  ASSERT_TRUE(red.resolved);
  Picture redPicture = pictureOf(red);
  ASSERT_EQ(redPicture.width, 60);
  ASSERT_EQ(redPicture.height, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 60; ++x) ASSERT_TRUE(near(redPicture.at(x, y), kRed)) << x << "," << y;

  // With hierarchy drawing refused, the picture has to come from the layer instead, and it must
  // match the first one byte for byte.
  uikit::standin::refuseDrawHierarchy(true);
  auto fromLayer = bitmap(0);
  ASSERT_TRUE(fromLayer.resolved);
  EXPECT_EQ(pictureOf(fromLayer).rgba, picture.rgba);
}

TEST_F(ViewSnapshotTest, TagsFindTheirViewOrTheKeyWindow) {
  // Far above the tags in use, so it names no view. Like zero and negative tags, it falls back to
  // the key window, 300 pixels wide, instead of rejecting.
  const double stale = static_cast<double>(redTag_) + 1000;
  for (auto [tag, width] :
       std::vector<std::pair<double, int>>{{double(redTag_), 60}, {0, 300}, {-3, 300}, {stale, 300}}) {
    auto outcome = bitmap(tag);
    ASSERT_TRUE(outcome.resolved) << tag;
    EXPECT_EQ(outcome.value["width"].asNumber(), width) << tag;
  }
}

TEST_F(ViewSnapshotTest, ViewsThatCannotBeRenderedRejectWithoutAllocating) {
  const double nan = std::nan(""), inf = INFINITY;
  // A view one point wide, a NaN width, an infinite height, and a size that at three pixels a
  // point would need 15000 by 15000 pixels, about 900 MB at four bytes each. All must be refused
  // with the same code and text.
  for (uikit::CGRect frame : {uikit::CGRect{0, 0, 1, 100}, uikit::CGRect{0, 0, nan, 20}, uikit::CGRect{0, 0, 20, inf},
                              uikit::CGRect{0, 0, 5000, 5000}}) {
    red_->setFrame(frame);
    auto outcome = bitmap(static_cast<double>(redTag_));
    EXPECT_FALSE(outcome.resolved) << frame.width << "x" << frame.height;
    EXPECT_EQ(outcome.code, "E_VIEW");
    EXPECT_EQ(outcome.message, "目标视图尚未就绪");
  }
  // Without a key window there is nothing to fall back to, so the view capture and the frame
  // capture both end in E_VIEW.
  window_->resignKey();
  auto none = bitmap(0);
  EXPECT_EQ(none.code, "E_VIEW");
  auto frame = snapshot("captureVideoFrame", {0.0, "f"});
  EXPECT_EQ(frame.code, "E_VIEW");
  // Holds for all the refusals above: none of them leaves a file behind.
  EXPECT_TRUE(namesIn(snapshotFolder()).empty());
}

TEST(SnapshotFileName, HintsBecomeNamesInsideTheFolder) {
  // Outer white space goes first, including the wide space U+3000, and an empty rest becomes
  // vesk_shot. Each character that is not allowed turns into one underscore, however many bytes it
  // has, and so does each leading dot. "../../etc" becomes "__" for the leading dots, "_" for the
  // slash, ".." kept, "_" and "etc", so it cannot climb out of the folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", "vesk_shot"}, {"", "vesk_shot"},          {"a b/c", "a_b_c"},     {"礼物", "礼物"},
      {"é", "_"},           {"\xF0\x9F\x8E\x81", "_"},  {"\u3000x\u3000", "x"}, {".x", "_x"},
      {"..", "__"},         {"../../etc", "___.._etc"}, {"A-z_0.9", "A-z_0.9"}, {"\n直播\t", "直播"},
  };
  for (const auto& [hint, base] : cases)
    EXPECT_EQ(media::snapshotFileName(hint, 1700000000123), base + "_1700000000123.png") << hint;
}

TEST_F(ViewSnapshotTest, TheRecordNamesTheFileAndOnlyItsFileIsLeft) {
  auto outcome = bitmap(0, " 礼物 .x", false);
  ASSERT_TRUE(outcome.resolved);
  const std::string name = outcome.value["filename"].asString();
  // The outer space is trimmed, the inner one becomes an underscore and the dot stays since it is
  // not leading. The 13 digits are the time in milliseconds.
  EXPECT_TRUE(std::regex_match(name, std::regex("礼物_\\.x_[0-9]{13}\\.png"))) << name;
  EXPECT_EQ(pathOf(outcome.value["fileUri"]), snapshotFolder() / name);
  // Exactly one entry, so no temporary file may remain beside the picture.
  EXPECT_EQ(namesIn(snapshotFolder()), std::vector<std::string>{name});

  auto hidden = bitmap(0, ".x", false);
  ASSERT_TRUE(hidden.resolved);
  // A leading dot would make the file hidden, and pruning passes hidden files by, so such pictures
  // would pile up.
  EXPECT_EQ(hidden.value["filename"].asString().substr(0, 3), "_x_");
}

TEST_F(ViewSnapshotTest, WriteAndEncodeFailuresReject) {
  fs::create_directories(cachesFolder());
  // A plain file where the folder belongs makes creating the folder fail. The parent is made first
  // because ofstream does not create directories.
  std::ofstream(snapshotFolder()) << "not a folder";
  auto io = bitmap(0);
  EXPECT_EQ(io.code, "E_IO");
  ASSERT_TRUE(io.error);
  EXPECT_EQ(io.error->domain, "NSCocoaErrorDomain");
  EXPECT_EQ(io.message, io.error->description);
  // Clears the way, so that the next case fails on the file name and not on the folder.
  fs::remove(snapshotFolder());

  // 300 letters exceed the 255 bytes that common file systems allow for one name. The folder can
  // be created this time, but it must stay empty.
  auto tooLong = bitmap(0, std::string(300, 'a'));
  EXPECT_EQ(tooLong.code, "E_IO");
  ASSERT_TRUE(tooLong.error);
  EXPECT_EQ(tooLong.message, tooLong.error->description);
  EXPECT_TRUE(namesIn(snapshotFolder()).empty());

  // Affects a single encoding. This rejection carries the module's own fixed text, while the E_IO
  // ones pass on the system's description.
  uikit::standin::failNextEncoding();
  auto encode = bitmap(0);
  EXPECT_EQ(encode.code, "E_ENCODE");
  EXPECT_EQ(encode.message, "PNG 编码失败");
}

TEST_F(ViewSnapshotTest, ThePhotoLibraryAnswersDecideTheOutcome) {
  using photos::PHAuthorizationStatus;
  const std::vector<std::pair<PHAuthorizationStatus, bool>> answers = {{PHAuthorizationStatus::notDetermined, false},
                                                                       {PHAuthorizationStatus::restricted, false},
                                                                       {PHAuthorizationStatus::denied, false},
                                                                       {PHAuthorizationStatus::authorized, true},
                                                                       {PHAuthorizationStatus::limited, true}};
  for (auto [status, added] : answers) {
    photos::standin::reset();
    photos::standin::holdRequests(true);  // a status not determined stays so
    photos::standin::setStatus(status);
    // Started with call and awaited later, because the undetermined case needs an answer while the
    // capture is still pending.
    auto pending = host_.call("VideoSnapshot", "captureViewBitmap", {0.0, "g", true});
    if (status == PHAuthorizationStatus::notDetermined) {
      // Only an undetermined status asks the user. Answering before the request is pending would
      // leave the capture waiting, so the test waits for it first.
      ASSERT_TRUE(host_.waitFor([] { return photos::standin::pendingRequests() == 1; }));
      photos::standin::answerRequests(PHAuthorizationStatus::denied);
    }
    auto outcome = host_.await(pending, std::chrono::seconds(30));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->resolved, added) << static_cast<int>(status);
    if (!added) {
      EXPECT_EQ(outcome->code, "E_PERMISSION");
      EXPECT_EQ(outcome->message, "未获得系统相册写入权限");
      // A refusal is an answer and not a system failure, so no underlying error is attached.
      EXPECT_FALSE(outcome->error);
    }
  }
  // Two added, and every PNG kept.
  EXPECT_EQ(namesIn(snapshotFolder()).size(), 5u);
  auto library = namesIn(photos::standin::libraryFolder().path());
  EXPECT_EQ(std::count_if(library.begin(), library.end(), [](const std::string& n) { return n.ends_with(".png"); }), 2);
}

TEST_F(ViewSnapshotTest, AFailedChangePassesItsErrorOrTheFallbackText) {
  photos::standin::setStatus(photos::PHAuthorizationStatus::authorized);
  // The flag decides whether the failed change brings an error. With one, its description becomes
  // the message; without one, the fixed text is used and no error is attached.
  photos::standin::failNextChange(true);
  auto withError = bitmap(0, "g", true);
  EXPECT_EQ(withError.code, "E_GALLERY");
  ASSERT_TRUE(withError.error);
  EXPECT_EQ(withError.message, withError.error->description);
  photos::standin::failNextChange(false);
  auto without = bitmap(0, "g", true);
  EXPECT_EQ(without.code, "E_GALLERY");
  EXPECT_EQ(without.message, "保存到系统相册失败");
  EXPECT_FALSE(without.error);
  // Both pictures were written before the library failed, and a gallery failure does not delete
  // them.
  EXPECT_EQ(namesIn(snapshotFolder()).size(), 2u);

  photos::standin::reset();
  // Held requests stay countable, so zero pending ones proves that permission was not asked for
  // when save is false.
  photos::standin::holdRequests(true);
  auto notAsked = bitmap(0, "g", false);
  EXPECT_TRUE(notAsked.resolved);
  EXPECT_EQ(photos::standin::pendingRequests(), 0u);
}

// ---- the frame path ----

class FrameSnapshotTest : public SnapshotTest {
 protected:
  // The default clip is stored as 640 by 360 and shown turned, as 360 by 640. The size of a result
  // therefore tells whether it came from the video output or from the image generator.
  std::shared_ptr<avfoundation::AVPlayerItem> playItem(const std::string& name = "quad-portrait.mp4") {
    auto asset = avfoundation::AVURLAsset::make(foundation::URL::fileURL(fixture(name)));
    return avfoundation::AVPlayerItem::make(asset);
  }
  // The layer joins the parent's tree, where the capture looks for it; it is returned so that a
  // test can take it out again.
  std::shared_ptr<avfoundation::AVPlayerLayer> show(const std::shared_ptr<avfoundation::AVPlayerItem>& item,
                                                    uikit::CALayer& parent) {
    auto layer = avfoundation::AVPlayerLayer::make(avfoundation::AVPlayer::make(item));
    parent.addSublayer(layer);
    return layer;
  }
  // Sets both things a frame capture reads from the item: the ready status and the current time,
  // here in units of 1/600 second.
  static void ready(const std::shared_ptr<avfoundation::AVPlayerItem>& item, double seconds) {
    avfoundation::standin::setItemStatus(item, avfoundation::AVPlayerItemStatus::readyToPlay);
    avfoundation::standin::setItemCurrentTime(item, CMTime::makeWithSeconds(seconds, 600));
  }
  jshost::PromiseOutcome frame() { return snapshot("captureVideoFrame", {0.0, "frame"}); }
  static Picture pictureOf(const jshost::PromiseOutcome& outcome) {
    return decodePng(pathOf(outcome.value["fileUri"]));
  }
  // Tells the fallback by its size alone: the window gives 300 by 150, while frames of the clip
  // measure 640 by 360 or 360 by 640.
  static bool isWindowRender(const jshost::PromiseOutcome& outcome) {
    return outcome.resolved && outcome.value["width"].asNumber() == 300 && outcome.value["height"].asNumber() == 150;
  }
};

TEST_F(FrameSnapshotTest, AnAttachedOutputGivesTheStoredFrameWithItsColours) {
  // With no empty copies the attached output answers at the first request, so one copy is counted
  // and the generator is not used.
  avfoundation::standin::setVideoOutputEmptyFirstCopies(0);
  auto item = playItem();
  item->addOutput(avfoundation::AVPlayerItemVideoOutput::make());
  ready(item, 0.5);
  show(item, *window_->layer());
  auto outcome = frame();
  ASSERT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
  EXPECT_EQ(outcome.value["width"].asNumber(), 640);
  EXPECT_EQ(outcome.value["height"].asNumber(), 360);
  Picture picture = pictureOf(outcome);
  ASSERT_EQ(picture.width, 640);
  EXPECT_TRUE(cornersAre(picture, {kRed, kLime, kBlue, kWhite}));
  EXPECT_EQ(avfoundation::standin::videoOutputCopies(), 1u);
  EXPECT_TRUE(avfoundation::standin::imageGeneratorRequests().empty());
  // Saved to the photo library, always.
  EXPECT_FALSE(namesIn(photos::standin::libraryFolder().path()).empty());
}

TEST_F(FrameSnapshotTest, ANewSilentOutputTriesSixTimesThenTheGeneratorTurnsTheFrame) {
  // As many empty copies as the capture makes before it gives up, so the output answers nothing
  // this time and would answer the fifteenth request.
  avfoundation::standin::setVideoOutputEmptyFirstCopies(14);
  auto item = playItem();
  ready(item, 0.5);
  show(item, *window_->layer());
  auto outcome = frame();
  ASSERT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
  EXPECT_EQ(avfoundation::standin::videoOutputCopies(), 14u);
  auto requests = avfoundation::standin::imageGeneratorRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The generator is asked once, for the item's current time.
  EXPECT_DOUBLE_EQ(requests[0].seconds(), 0.5);
  EXPECT_EQ(outcome.value["width"].asNumber(), 360);
  EXPECT_EQ(outcome.value["height"].asNumber(), 640);
  // Read row by row, red, lime, blue, white has become blue, red, white, lime: a quarter turn
  // clockwise, which the generator applies and the video output does not.
  EXPECT_TRUE(cornersAre(pictureOf(outcome), {kBlue, kRed, kWhite, kLime}));

  // The output stays and is found next time: no longer new, it answers now.
  ASSERT_EQ(item->outputs().size(), 1u);
  auto again = frame();
  ASSERT_TRUE(again.resolved);
  EXPECT_EQ(item->outputs().size(), 1u);
  // One more copy than before: the output added by the first capture is reused and answers at
  // once, with the unturned picture 640 wide.
  EXPECT_EQ(avfoundation::standin::videoOutputCopies(), 15u);
  EXPECT_EQ(again.value["width"].asNumber(), 640);
}

TEST_F(FrameSnapshotTest, ALiveItemThatIsNotReadyGoesStraightToTheView) {
  auto item = playItem();
  item->addOutput(avfoundation::AVPlayerItemVideoOutput::make());
  // An indefinite duration marks the item as live, and it was not set ready either. The output
  // already attached is asked once, the generator not at all, and the window is rendered.
  avfoundation::standin::overrideItemDuration(item, CMTime::indefinite());
  show(item, *window_->layer());
  auto outcome = frame();
  EXPECT_TRUE(isWindowRender(outcome));
  EXPECT_EQ(avfoundation::standin::videoOutputCopies(), 1u);
  EXPECT_TRUE(avfoundation::standin::imageGeneratorRequests().empty());
}

// A player layer whose player has no item is passed over, so no output is asked and the window is
// rendered.
TEST_F(FrameSnapshotTest, APlayerWithoutAnItemIsNoMatch) {
  auto layer = avfoundation::AVPlayerLayer::make(avfoundation::AVPlayer::make());
  window_->layer()->addSublayer(layer);
  EXPECT_TRUE(isWindowRender(frame()));
  EXPECT_EQ(avfoundation::standin::videoOutputCopies(), 0u);
}

TEST_F(FrameSnapshotTest, TheLayerTreeIsSearchedDepthFirstBeforeTheSubviews) {
  auto subview = std::make_shared<uikit::UIView>(uikit::CGRect{0, 0, 10, 10});
  auto group = std::make_shared<uikit::CALayer>();
  window_->layer()->addSublayer(group);
  window_->addSubview(subview);
  auto inSubview = playItem(), inGroup = playItem(), afterGroup = playItem();
  // Order of search: the layer nested in group, then its later sibling afterGroup, and subviews
  // last. All three items are ready, so position alone decides.
  show(inSubview, *subview->layer());
  show(inGroup, *group);
  show(afterGroup, *window_->layer());
  for (const auto& item : {inSubview, inGroup, afterGroup}) ready(item, 0.5);
  ASSERT_TRUE(frame().resolved);
  // The capture adds an output to the item it picks, so the one item that has an output is the one
  // that was chosen.
  EXPECT_EQ(inGroup->outputs().size(), 1u);
  EXPECT_TRUE(inSubview->outputs().empty());
  EXPECT_TRUE(afterGroup->outputs().empty());
  // This fixture has no TearDown that empties the window as ViewSnapshotTest does, so the test
  // removes its own view.
  subview->removeFromSuperview();
}

TEST_F(FrameSnapshotTest, CurrentTimesWithoutAFrameEndInTheViewRender) {
  avfoundation::standin::setVideoOutputEmptyFirstCopies(0);
  // Times that cannot lead to a frame: invalid, indefinite, before the start, four seconds in, and
  // a timescale of zero, from which no seconds can be computed. Each must end in the window
  // picture and not in a rejection.
  for (CMTime time : {CMTime::invalid(), CMTime::indefinite(), CMTime::makeWithSeconds(-2, 600),
                      CMTime::makeWithSeconds(4, 600), CMTime::make(5, 0)}) {
    auto item = playItem();
    item->addOutput(avfoundation::AVPlayerItemVideoOutput::make());
    ready(item, 0);
    avfoundation::standin::setItemCurrentTime(item, time);
    auto layer = show(item, *window_->layer());
    EXPECT_TRUE(isWindowRender(frame())) << time.value << "/" << time.timescale;
    // Otherwise the next round would find this layer first and test the old item again.
    layer->removeFromSuperlayer();
  }
}

// ---- pruning ----

class PruneTest : public ::testing::Test {
 protected:
  // Sets the modification time back by the given age, since pruning goes by that time; the tests
  // need no waiting to get a clear order.
  void file(const std::string& name, int ageSeconds) {
    auto path = folder_.path() / name;
    std::ofstream(path) << name;
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  }
  std::vector<std::string> names() const { return namesIn(folder_.path()); }
  foundation::URL url() const { return foundation::URL::fileURL(folder_.path().string()); }
  TempFolder folder_;
};

TEST_F(PruneTest, KeepsTheNewestAndLeavesHiddenFilesAndFoldersAlone) {
  // f101.png to f113.png are 1 to 13 seconds old. With a limit of 12 only f113.png goes, and 12
  // files plus .hidden and sub make the 14 names left.
  for (int i = 1; i <= 13; ++i) file("f" + std::to_string(100 + i) + ".png", i);  // f113 is the oldest
  // By far the oldest entry, yet it is neither removed nor counted towards the limit.
  file(".hidden", 1000);
  fs::create_directory(folder_.path() / "sub");
  media::pruneCacheDirectory(url(), 12, std::nullopt);
  auto left = names();
  EXPECT_EQ(left.size(), 14u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "f113.png"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".hidden"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "sub"), 1);
  // At the maximum nothing goes.
  media::pruneCacheDirectory(url(), 12, std::nullopt);
  EXPECT_EQ(names().size(), 14u);
}

TEST_F(PruneTest, TheExtensionFilterIsExactAfterLowerCasing) {
  file("a.JPG", 30);
  file("b.jpg", 20);
  file("c.jpeg", 40);
  file("d.txt", 50);
  // Only a.JPG and b.jpg match, since the file's extension is lower-cased before comparing. With a
  // limit of 1 the older a.JPG goes; c.jpeg and d.txt are older still but do not match and stay.
  media::pruneCacheDirectory(url(), 1, "jpg");
  EXPECT_EQ(names(), (std::vector<std::string>{"b.jpg", "c.jpeg", "d.txt"}));
}

TEST_F(ViewSnapshotTest, AThirteenthSnapshotRemovesTheOldest) {
  fs::create_directories(snapshotFolder());
  // Twelve files aged 1 to 12 hours, old11.png being the oldest. The new snapshot makes thirteen,
  // and pruning brings the folder back to twelve by removing that one.
  for (int i = 0; i < 12; ++i) {
    auto path = snapshotFolder() / ("old" + std::to_string(i) + ".png");
    std::ofstream(path) << "x";
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1 + i));
  }
  ASSERT_TRUE(bitmap(0).resolved);
  auto left = namesIn(snapshotFolder());
  EXPECT_EQ(left.size(), 12u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "old11.png"), 0);
}

}  // namespace
}  // namespace vesk::testing
