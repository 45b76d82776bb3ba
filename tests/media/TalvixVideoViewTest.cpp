#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "RtcFixture.h"

namespace {

using jshost::Dictionary;
using jshost::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vesk::testing::RtcTest;

std::string tagText(std::int64_t tag) { return std::to_string(tag); }

TEST_F(RtcTest, NewViewIsARemoteFitViewOnBlackThatWaitsForAStreamId) {
  auto tag = addView({});
  auto fresh = view(tag);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->streamRole(), "remote");
  EXPECT_EQ(fresh->streamId(), "");
  EXPECT_EQ(fresh->viewMode(), "fit");
  EXPECT_TRUE(fresh->isActive());
  EXPECT_EQ(fresh->backgroundColor(), uikit::UIColor::black());
  EXPECT_EQ(fresh->frame(), uikit::CGRect{});
  // The view is already active and in the window here, so the empty stream id alone holds
  // registration back; the update below supplies it.
  EXPECT_FALSE(fresh->isRegistered());

  updateView(tag, {{"streamId", "s1"}});
  EXPECT_TRUE(fresh->isRegistered());
}

TEST_F(RtcTest, ViewPropertiesAreNormalised) {
  struct Case {
    const char* property;
    Value value;
    // A plain function pointer is enough because the lambdas below capture nothing and so convert
    // to it.
    std::string (*read)(const vesk::media::TalvixVideoView&);
    const char* expected;
  };
  auto role = [](const vesk::media::TalvixVideoView& v) { return v.streamRole(); };
  auto mode = [](const vesk::media::TalvixVideoView& v) { return v.viewMode(); };
  auto id = [](const vesk::media::TalvixVideoView& v) { return v.streamId(); };
  // Matching is exact and case-sensitive: "LOCAL" and "Fill" fall back to remote and fit, as null
  // and unknown words do. A stream id is kept as given, spaces included, and null becomes the
  // empty string.
  const Case cases[] = {
      {"streamRole", "local", role, "local"},  {"streamRole", "LOCAL", role, "remote"},
      {"streamRole", Value(), role, "remote"}, {"streamRole", "camera", role, "remote"},
      {"viewMode", "fill", mode, "fill"},      {"viewMode", "Fill", mode, "fit"},
      {"viewMode", Value(), mode, "fit"},      {"streamId", " s1 ", id, " s1 "},
      {"streamId", Value(), id, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property) + "=" + c.value.toJson());
    auto tag = addView({{c.property, c.value}});
    EXPECT_EQ(c.read(*view(tag)), c.expected);
    removeView(tag);
  }
}

TEST_F(RtcTest, ViewRegistersOnlyWhileActiveInAWindowAndNamed) {
  int engine = createEngine();
  rtc("startPlayingStream", {"s1"});
  auto tag = addView({{"streamId", "s1"}});
  auto shown = view(tag);
  EXPECT_TRUE(shown->isRegistered());

  updateView(tag, {{"active", false}});
  EXPECT_FALSE(shown->isRegistered());
  updateView(tag, {{"active", true}});
  EXPECT_TRUE(shown->isRegistered());

  // The shared pointer keeps the view alive outside the window, so the same object can be added
  // again below.
  shown->removeFromSuperview();
  EXPECT_FALSE(shown->isRegistered());
  root_->addSubview(shown);
  EXPECT_TRUE(shown->isRegistered());

  // A stream id change moves the view to the other stream.
  rtc("startPlayingStream", {"s2"});
  // s2 is already playing without a canvas. After the clear, the id change must give exactly one
  // call, the one that puts s2 on this view, and no call for s1.
  zego::standin::clearCalls();
  updateView(tag, {{"streamId", "s2"}});
  EXPECT_THAT(callsOf(engine), ElementsAre("startPlaying s2 view=" + tagText(tag) + " mode=0"));
}

TEST_F(RtcTest, SettingAPropertyToItsCurrentValueChangesNothing) {
  int engine = createEngine();
  auto tag = addView({{"streamRole", "local"}});
  rtc("startPreview", {true});
  zego::standin::clearCalls();

  // All three values equal the present ones, two of them being defaults, so the engine must not be
  // called even once.
  updateView(tag, {{"viewMode", "fit"}, {"streamRole", "local"}, {"active", true}});
  EXPECT_THAT(callsOf(engine), IsEmpty());

  updateView(tag, {{"viewMode", "fill"}});
  EXPECT_THAT(callsOf(engine), ElementsAre("startPreview view=" + tagText(tag) + " mode=1"));
}

TEST_F(RtcTest, RoleChangeMovesTheViewFromThePreviewToAStream) {
  int engine = createEngine();
  auto tag = addView({{"streamRole", "local"}, {"streamId", "s1"}});
  rtc("startPreview", {true});
  rtc("startPlayingStream", {"s1"});
  zego::standin::clearCalls();

  // The view has carried s1 from the start, but as a local view it showed the preview. The preview
  // has to stop before the same view is handed to the stream.
  updateView(tag, {{"streamRole", "remote"}});
  EXPECT_THAT(callsOf(engine), ElementsAre("stopPreview", "startPlaying s1 view=" + tagText(tag) + " mode=0"));
}

// Runs the three steps in every order, each from a fresh engine: the engine
// is created ('E'), the view joins the window ('V'), the wish is made ('W').
class RtcOrderTest : public RtcTest {
 protected:
  struct Run {
    std::string order;
    std::int64_t tag = 0;
    jshost::PromiseOutcome wish;
    // Compares positions in the order text: "VEW" gives 1 < 2, so the wish finds an engine; "VWE"
    // gives 2 < 1, so it does not.
    bool engineBeforeWish() const { return order.find('E') < order.find('W'); }
  };

  // Calls check once per order, after all three steps and while engine and view still exist. The
  // wish method and its arguments, like the view's properties, are the same in each order.
  void inEveryOrder(const std::string& wishMethod, const jshost::Array& wishArgs, const Dictionary& viewProps,
                    const std::function<void(const Run&)>& check) {
    // The letters must start sorted, because next_permutation returns false when it wraps round to
    // the sorted order; from "EVW" the loop visits all six.
    std::string steps = "EVW";
    do {
      SCOPED_TRACE(steps);
      // The checks read engine 1 in every order, which depends on the engines of earlier orders
      // being forgotten here.
      zego::standin::reset();
      Run run{steps};
      for (char step : steps) {
        if (step == 'E') createEngine();
        if (step == 'V') run.tag = addView(viewProps);
        if (step == 'W') run.wish = rtc(wishMethod, wishArgs);
      }
      check(run);
      // Engine and view are taken away after the check, so the next order starts with neither of
      // them.
      rtc("destroyEngine");
      removeView(run.tag);
    } while (std::next_permutation(steps.begin(), steps.end()));
  }
};

// A wish made before the engine exists is refused.
TEST_F(RtcOrderTest, PreviewShowsOnTheLocalViewInEveryOrderOfEngineWishAndView) {
  inEveryOrder("startPreview", {true}, {{"streamRole", "local"}, {"viewMode", "fill"}}, [&](const Run& run) {
    const auto calls = callsOf(1);
    const auto starts = std::count(calls.begin(), calls.end(), "startPreview view=" + tagText(run.tag) + " mode=1");
    // True for EVW, EWV and VEW. In the other three orders the wish is refused and not remembered,
    // so an engine created later starts nothing.
    if (run.engineBeforeWish()) {
      expectResolved(run.wish, true);
      EXPECT_EQ(starts, 1);
      EXPECT_THAT(drawnViews(1), ElementsAre(view(run.tag).get()));
    } else {
      expectRejected(run.wish, "E_STATE", "音视频引擎未初始化");
      EXPECT_EQ(starts, 0);
      EXPECT_THAT(drawnViews(1), IsEmpty());
    }
  });
}

// Without a view the stream plays without a canvas and moves onto the view
// when it comes.
TEST_F(RtcOrderTest, RemoteStreamShowsOnItsViewInEveryOrderOfEngineWishAndView) {
  inEveryOrder("startPlayingStream", {"s1"}, {{"streamId", "s1"}, {"viewMode", "fill"}}, [&](const Run& run) {
    std::vector<std::string> plays;
    for (const std::string& call : callsOf(1)) {
      if (call.starts_with("startPlaying")) plays.push_back(call);
    }
    const std::string onView = "startPlaying s1 view=" + tagText(run.tag) + " mode=1";
    // Only in this order does the stream play before its view exists, hence two calls: first
    // without a canvas, then onto the view. In EVW and VEW the view is already waiting, and one
    // call is enough.
    if (run.order == "EWV") {
      expectResolved(run.wish, true);
      EXPECT_THAT(plays, ElementsAre("startPlaying s1 no canvas", onView));
    } else if (run.engineBeforeWish()) {
      expectResolved(run.wish, true);
      EXPECT_THAT(plays, ElementsAre(onView));
      EXPECT_THAT(drawnViews(1), ElementsAre(view(run.tag).get()));
    } else {
      expectRejected(run.wish, "E_STATE", "音视频引擎未初始化");
      EXPECT_THAT(plays, IsEmpty());
    }
  });
}

TEST_F(RtcTest, TheLastLocalViewShowsThePreviewAndItsLeavingStopsIt) {
  int engine = createEngine();
  rtc("startPreview", {true});
  auto older = addView({{"streamRole", "local"}});
  auto newer = addView({{"streamRole", "local"}});
  EXPECT_THAT(drawnViews(engine), ElementsAre(view(newer).get()));

  zego::standin::clearCalls();
  // The preview is on the newer view, so the older one can leave without any engine call.
  removeView(older);
  EXPECT_THAT(callsOf(engine), IsEmpty());

  removeView(newer);
  EXPECT_THAT(callsOf(engine), ElementsAre("stopPreview"));

  // The wish outlives the view: no new startPreview call is made, yet the next local view gets the
  // preview. The log was not cleared in between, so the earlier stopPreview still comes first.
  auto next = addView({{"streamRole", "local"}});
  EXPECT_THAT(callsOf(engine), ElementsAre("stopPreview", "startPreview view=" + tagText(next) + " mode=0"));
}

TEST_F(RtcTest, WantedPreviewWaitsForALocalView) {
  int engine = createEngine();
  rtc("startPreview", {false});
  zego::standin::clearCalls();
  // Gives the engine a chance to act on the wish, so that the empty log means it is really waiting
  // for a view.
  settleEngine();
  EXPECT_THAT(callsOf(engine), IsEmpty());
  auto tag = addView({{"streamRole", "local"}});
  EXPECT_THAT(callsOf(engine), ElementsAre("startPreview view=" + tagText(tag) + " mode=0"));
}

TEST_F(RtcTest, WhenTheEarlierOfTwoViewsOfAStreamLeavesTheLaterKeepsIt) {
  int engine = createEngine();
  rtc("startPlayingStream", {"s1"});
  auto earlier = addView({{"streamId", "s1"}});
  auto later = addView({{"streamId", "s1"}});
  EXPECT_THAT(drawnViews(engine), ElementsAre(view(later).get()));

  zego::standin::clearCalls();
  // The later view already holds the stream, so nothing has to move and the engine hears nothing.
  removeView(earlier);
  EXPECT_THAT(callsOf(engine), IsEmpty());
  EXPECT_THAT(drawnViews(engine), ElementsAre(view(later).get()));
}

// The engine must not be left drawing on a view that left: the view that
// registered before it takes the stream back.
TEST_F(RtcTest, WhenTheLaterOfTwoViewsOfAStreamLeavesTheEarlierTakesItBack) {
  int engine = createEngine();
  rtc("startPlayingStream", {"s1"});
  auto earlier = addView({{"streamId", "s1"}, {"viewMode", "fill"}});
  auto later = addView({{"streamId", "s1"}});
  auto earlierView = view(earlier);
  // Kept only as an address to compare with; a raw pointer does not prolong the view's life.
  const uikit::UIView* laterView = view(later).get();

  zego::standin::clearCalls();
  removeView(later);
  // mode=1 shows that the stream returns with the earlier view's own fill mode, not with the fit
  // mode of the view that left.
  EXPECT_THAT(callsOf(engine), ElementsAre("startPlaying s1 view=" + tagText(earlier) + " mode=1"));
  EXPECT_THAT(drawnViews(engine), ElementsAre(earlierView.get()));
  EXPECT_NE(drawnViews(engine).front(), laterView);
}

TEST_F(RtcTest, TheEngineKeepsAViewAliveUntilItStopsDrawingOnIt) {
  int engine = createEngine();
  rtc("startPlayingStream", {"s1"});
  auto tag = addView({{"streamId", "s1"}});
  // A weak pointer, so that the test itself does not keep the view alive and expiry shows when the
  // last owner let go.
  std::weak_ptr<uikit::UIView> watched = host_.bridge().viewForTag(tag);

  zego::standin::clearCalls();
  removeView(tag);
  EXPECT_THAT(callsOf(engine), IsEmpty());
  ASSERT_FALSE(watched.expired());
  EXPECT_THAT(drawnViews(engine), ElementsAre(watched.lock().get()));

  // Stopping the stream ends the engine's hold on the view, which was the last one left after
  // removal.
  rtc("stopPlayingStream", {"s1"});
  EXPECT_TRUE(watched.expired());
}

TEST_F(RtcTest, ANewEngineShowsTheViewsOnlyWhenAskedAnew) {
  createEngine();
  auto local = addView({{"streamRole", "local"}});
  auto remote = addView({{"streamId", "s1"}});
  rtc("startPreview", {true});
  rtc("startPlayingStream", {"s1"});

  // Wishes do not carry over to a second engine: though both views are still there, it draws on
  // neither.
  int second = createEngine(2);
  EXPECT_EQ(callsOf(second).at(1), "stopPreview");
  EXPECT_THAT(drawnViews(second), IsEmpty());

  // The views stayed registered, so repeating the two wishes is enough to fill them again. The
  // order in which the engine lists them does not matter.
  rtc("startPreview", {true});
  rtc("startPlayingStream", {"s1"});
  EXPECT_THAT(drawnViews(second), ::testing::UnorderedElementsAre(view(local).get(), view(remote).get()));
}

}  // namespace
