// The PAG simulation's timing: when a view's end comes, and when it never
// does.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "TempFolder.h"
#include "dispatch/Dispatch.h"
#include "pag/PAGStandIn.h"
#include "uikit/UIWindow.h"

namespace {

using namespace std::chrono_literals;

// Keeps raw pointers for comparing identity and counting ends. The list is not cleared within a
// test, so later ends are awaited by size.
struct EndRecorder : pag::PAGViewListener {
  std::vector<pag::PAGView*> ends;
  void onAnimationEnd(pag::PAGView& view) override {
    EXPECT_TRUE(dispatch::isMainThread());
    ends.push_back(&view);
  }
};

class PagTest : public ::testing::Test {
 protected:
  // The simulation's settings are shared by the whole process, so they are reset here as well as
  // in TearDown, and no test inherits another's play length or trace switch.
  void SetUp() override {
    pag::standin::reset();
    // The space after \x01 matters: a hex escape takes every hex digit that follows, so an "a"
    // directly behind it would become part of the byte.
    file_ = pag::PAGFile::Load(folder_.write("gift.pag", "PAG\x01 anything"));
    ASSERT_TRUE(file_);
    view_ = std::make_shared<pag::PAGView>(uikit::CGRect{0, 0, 100, 100});
    view_->setComposition(file_);
    // The view holds listeners weakly, so the fixture's `listener_` is what keeps this one alive.
    view_->addListener(listener_);
  }
  void TearDown() override { pag::standin::reset(); }

  // Runs the main queue for a while; answers whether an end came.
  bool endCameWithin(dispatch::Duration wait) {
    // True at once if an end was recorded earlier in the test. To wait for a second or third end,
    // compare the size of `ends` instead.
    return dispatch::runMainUntil([&] { return !listener_->ends.empty(); }, wait);
  }

  vesk::testing::TempFolder folder_;
  std::shared_ptr<pag::PAGFile> file_;
  std::shared_ptr<pag::PAGView> view_;
  std::shared_ptr<EndRecorder> listener_ = std::make_shared<EndRecorder>();
};

// The three letters alone are enough to load. A wrong third letter, two letters or no content give
// null.
TEST_F(PagTest, LoadsOnlyReadableFilesWithTheMagic) {
  struct Case {
    const char* name;
    const char* content;
    bool loads;
  } cases[] = {
      {"ok.pag", "PAG", true}, {"other.pag", "PAX....", false}, {"short.pag", "PA", false}, {"empty.pag", "", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(pag::PAGFile::Load(folder_.write(c.name, c.content)) != nullptr, c.loads) << c.name;
  }
  EXPECT_EQ(pag::PAGFile::Load((folder_.path() / "missing.pag").string()), nullptr);
  EXPECT_EQ(pag::PAGFile::Load(folder_.path().string()), nullptr) << "a folder";

  const std::string refused = folder_.write("refused.pag", "PAG");
  // The content is valid, so the null below can come only from the refusal.
  pag::standin::refuseLoad(refused);
  EXPECT_EQ(pag::PAGFile::Load(refused), nullptr);
}

// 40 ms played 3 times gives the 120 ms lower bound. There is no tight upper bound, because a busy
// machine may deliver the end late.
TEST_F(PagTest, EndsOnceAfterThePlayLengthTimesTheRepeatCount) {
  pag::standin::setPlayLength(40ms);
  view_->setRepeatCount(3);
  // Taken before play(), so the measured time cannot come out shorter than the run itself.
  const auto started = dispatch::Clock::now();
  view_->play();
  view_->play();  // a second play while running starts nothing more
  ASSERT_TRUE(endCameWithin(30s));
  EXPECT_GE(dispatch::Clock::now() - started, 120ms);
  EXPECT_EQ(listener_->ends, std::vector<pag::PAGView*>{view_.get()});
  EXPECT_FALSE(view_->isPlaying());
  // 200 ms is longer than a whole 120 ms run, so an extra run queued by the second play() would
  // show up here.
  EXPECT_FALSE(dispatch::runMainUntil([&] { return listener_->ends.size() > 1; }, 200ms));
  EXPECT_EQ(view_->playCount(), 1);
}

TEST_F(PagTest, StoppedRepeatingForEverAndUnheardViewsSendNoEnd) {
  pag::standin::setPlayLength(10ms);
  view_->play();
  view_->stop();  // before the main queue ran anything
  // Thirty times the 10 ms play length, long enough for an end that stop() failed to cancel.
  EXPECT_FALSE(endCameWithin(300ms));

  // A repeat count of 0 means repeating without end, so the view is still playing after many play
  // lengths.
  view_->setRepeatCount(0);
  view_->play();
  EXPECT_FALSE(endCameWithin(300ms));
  EXPECT_TRUE(view_->isPlaying());

  view_->stop();
  view_->setRepeatCount(1);
  view_->removeListener(listener_);
  view_->play();
  // With its listener removed the view cannot report the end, so the test watches isPlaying()
  // instead.
  EXPECT_TRUE(dispatch::runMainUntil([&] { return !view_->isPlaying(); }, 30s)) << "the run ends, unheard";
  EXPECT_TRUE(listener_->ends.empty());
}

TEST_F(PagTest, FinishEndsARunThatNeverEndsByItselfAndStillTellsWhenLate) {
  // Without a play length a run does not end by itself, which leaves finish() as the only source
  // of an end.
  pag::standin::setPlayLength(std::nullopt);
  view_->play();
  EXPECT_FALSE(endCameWithin(200ms));

  pag::standin::finish(view_);
  // Checked before the main queue runs again: finish() may only schedule the end, not call the
  // listener directly.
  EXPECT_TRUE(listener_->ends.empty()) << "never on the caller's stack";
  ASSERT_TRUE(endCameWithin(30s));
  EXPECT_FALSE(view_->isPlaying());

  // The view is already idle here, yet finish() still sends an end, which makes two in total.
  view_->stop();
  pag::standin::finish(view_);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return listener_->ends.size() == 2; }, 30s)) << "a late end";

  auto gone = std::make_shared<EndRecorder>();
  view_->addListener(gone);
  // This was the only strong reference. The fixture's listener must still get its third end
  // although another listener has expired.
  gone.reset();  // held weakly: its end is simply not sent
  pag::standin::finish(view_);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return listener_->ends.size() == 3; }, 30s));
}

TEST_F(PagTest, ListsTheLiveViewsWithTheirState) {
  auto other = std::make_shared<pag::PAGView>(uikit::CGRect{});
  pag::standin::setPlayLength(std::nullopt);
  view_->setRepeatCount(1);
  view_->play();

  std::vector<pag::standin::ViewState> states = pag::standin::views();
  ASSERT_EQ(states.size(), 2u);
  // The order is that of creation: SetUp made `view_` before `other`.
  EXPECT_EQ(states[0].view, view_);
  EXPECT_EQ(states[0].compositionPath, file_->path());
  EXPECT_TRUE(states[0].playing);
  EXPECT_EQ(states[0].playCount, 1);
  EXPECT_EQ(states[1].view, other);
  EXPECT_EQ(states[1].compositionPath, "");
  EXPECT_FALSE(states[1].playing);

  // The states hold shared pointers to the views, so they must go first or `other` would stay
  // alive and still be listed.
  states.clear();
  other.reset();
  EXPECT_EQ(pag::standin::views().size(), 1u);
}

// The app's trace: a line for each load, play and end, and none unless asked.
TEST_F(PagTest, TracesLoadsPlaysAndEndsOnlyWhenAsked) {
  // The trace names the view's place, so the view needs a key window for the text expected below.
  auto window = std::make_shared<uikit::UIWindow>(uikit::CGRect{0, 0, 390, 844});
  window->makeKeyAndVisible();
  window->addSubview(view_);
  pag::standin::setPlayLength(std::nullopt);
  ::testing::internal::CaptureStderr();
  pag::PAGFile::Load(file_->path());
  view_->play();
  pag::standin::finish(view_);
  // The same steps as the traced part, run to their end, so the empty output covers load, play and
  // end alike.
  ASSERT_TRUE(endCameWithin(30s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  pag::standin::traceToStandardError(true);
  ::testing::internal::CaptureStderr();
  pag::PAGFile::Load(file_->path());
  pag::PAGFile::Load(folder_.write("other.pag", "not one"));
  view_->play();
  pag::standin::finish(view_);
  // The untraced run already left one end in the list, so the traced one is the second.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return listener_->ends.size() == 2; }, 30s));
  // Load lines give the full path, while play and end lines give the file name and the view's
  // size, 100x100 from SetUp. Capturing stops only after the end arrived, or its line could be
  // missing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pag: loaded " + file_->path() + "\npag: cannot load " + folder_.path().string() +
                "/other.pag\npag: gift.pag (100x100, on the key window) plays\n"
                "pag: gift.pag (100x100, on the key window) ends\n");
}

}  // namespace
