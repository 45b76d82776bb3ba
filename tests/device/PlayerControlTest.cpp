// "VeskPlayerControl": brightness and volume levels, the hidden volume view
// and its slider, and keeping the screen awake.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DeviceFixture.h"
#include "mediaplayer/MPVolumeView.h"
#include "uikit/UIControl.h"

namespace {

using mediaplayer::MPVolumeView;
using mediaplayer::standin::VolumeSliders;
using vesk::testing::DeviceTest;
using vesk::testing::expectRejected;
using vesk::testing::expectResolved;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Volume is checked from two sides: the level the audio session reports, and the calls the slider
// in the volume view received. Sliders are told apart by address.
class PlayerControlTest : public DeviceTest {
 protected:
  void setVolume(double value) { send("VeskPlayerControl", "setSystemVolume", {value}); }

  // Looks at direct subviews only, so a volume view placed deeper in the window would not be
  // found.
  static std::vector<std::shared_ptr<MPVolumeView>> volumeViewsIn(const uikit::UIView& window) {
    std::vector<std::shared_ptr<MPVolumeView>> views;
    for (const auto& subview : window.subviews()) {
      if (auto volume = std::dynamic_pointer_cast<MPVolumeView>(subview)) views.push_back(volume);
    }
    return views;
  }
  // A wrong count marks the test as failed but does not stop it. Callers check for null before
  // they use the result.
  static std::shared_ptr<MPVolumeView> onlyVolumeViewIn(const uikit::UIView& window) {
    auto views = volumeViewsIn(window);
    EXPECT_EQ(views.size(), 1u);
    return views.empty() ? nullptr : views[0];
  }
  // What the sliders were told, as "setValue 1" or "touchUpInside", by slider.
  static std::vector<std::string> callsOf(const void* slider) {
    std::vector<std::string> calls;
    for (const auto& call : uikit::standin::sliderCalls()) {
      if (call.slider == slider) calls.push_back(call.call);
    }
    return calls;
  }
  static std::vector<std::string> allSliderCalls() {
    std::vector<std::string> calls;
    for (const auto& call : uikit::standin::sliderCalls()) calls.push_back(call.call);
    return calls;
  }
};

TEST_F(PlayerControlTest, LevelsClampToZeroAndOneAndNaNChangesNothing) {
  struct Case {
    double value;
    double expected;
  };
  // Infinities clamp like any number beyond the range, but NaN has no side to clamp to. Its row
  // expects 0.25, the level set before each case.
  const Case cases[] = {{2, 1}, {1.5, 1}, {-0.2, 0}, {0.5, 0.5}, {kInf, 1}, {-kInf, 0}, {std::nan(""), 0.25}};
  auto window = addWindow(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Both levels go back to 0.25 for each case. Otherwise the NaN row would see what the row
    // before it left behind.
    uikit::UIScreen::setMainBrightness(0.25);
    avfoundation::standin::setOutputVolume(0.25f);
    send("VeskPlayerControl", "setBrightness", {c.value});
    expectResolved(host_.await("VeskPlayerControl", "getBrightness"), c.expected);
    setVolume(c.value);
    // The volume is a float and the bridge hands out a double, so the expected value takes the
    // same way through float.
    expectResolved(host_.await("VeskPlayerControl", "getSystemVolume"), double(float(c.expected)));
  }
}

// NaN has to be dropped before the view is created, not just before the slider moves.
TEST_F(PlayerControlTest, NaNMakesNoVolumeView) {
  auto window = addWindow(true);
  setVolume(std::nan(""));
  EXPECT_TRUE(volumeViewsIn(*window).empty());
  EXPECT_TRUE(uikit::standin::sliderCalls().empty());
}

TEST_F(PlayerControlTest, OneHiddenVolumeViewInTheKeyWindowServesEveryCall) {
  auto window = addWindow(true);
  setVolume(0.7);
  auto volume = onlyVolumeViewIn(*window);
  ASSERT_TRUE(volume);
  // The view is kept out of sight by its place and its size, a single point far outside the
  // window, as well as by its low alpha.
  EXPECT_EQ(volume->frame(), (uikit::CGRect{-1000, -1000, 1, 1}));
  EXPECT_EQ(volume->alpha(), 0.01);
  EXPECT_TRUE(volume->clipsToBounds());
  EXPECT_FALSE(volume->showsRouteButton());
  ASSERT_FALSE(volume->subviews().empty());
  // The order matters: the value is set first, then the touch event is sent for it.
  EXPECT_EQ(callsOf(volume->subviews()[0].get()), (std::vector<std::string>{"setValue 0.7", "touchUpInside"}));

  setVolume(0.3);
  // Compares pointers, so a second view that merely looked the same would fail.
  EXPECT_EQ(onlyVolumeViewIn(*window), volume);
  EXPECT_EQ(avfoundation::AVAudioSession::sharedInstance().outputVolume(), 0.3f);
}

TEST_F(PlayerControlTest, ARemovedViewJoinsTheCurrentKeyWindowAndAnAttachedOneStays) {
  auto first = addWindow(true);
  setVolume(0.5);
  auto volume = onlyVolumeViewIn(*first);
  ASSERT_TRUE(volume);

  // Losing key status does not take the first window's subviews away, so the view is still
  // attached when the second window becomes key.
  first->resignKey();
  auto second = addWindow(true);
  setVolume(0.6);
  EXPECT_EQ(onlyVolumeViewIn(*first), volume);  // still in a window, key or not
  EXPECT_TRUE(volumeViewsIn(*second).empty());

  // Now the view has no window, and the next call has to attach it again. It goes to the window
  // that is key at that time, not back to the first one.
  volume->removeFromSuperview();
  setVolume(0.4);
  EXPECT_EQ(onlyVolumeViewIn(*second), volume);
  EXPECT_TRUE(volumeViewsIn(*first).empty());
}

// A missing key window must not cost the volume change: the slider is driven while its view is in
// no window.
TEST_F(PlayerControlTest, WithoutAKeyWindowTheViewIsMadeDetachedAndAttachedLater) {
  auto window = addWindow(false);
  setVolume(0.8);
  EXPECT_TRUE(volumeViewsIn(*window).empty());
  EXPECT_EQ(allSliderCalls(), (std::vector<std::string>{"setValue 0.8", "touchUpInside"}));
  EXPECT_EQ(avfoundation::AVAudioSession::sharedInstance().outputVolume(), 0.8f);

  // Noted before the window becomes key, so that the slider found later can be compared with the
  // one used while detached.
  const void* slider = uikit::standin::sliderCalls()[0].slider;
  window->makeKeyAndVisible();
  setVolume(0.2);
  auto volume = onlyVolumeViewIn(*window);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->subviews()[0].get(), slider);  // the same view, not a new one
}

TEST_F(PlayerControlTest, OnlyTheFirstDirectSliderIsMoved) {
  struct Case {
    VolumeSliders sliders;
    std::vector<std::string> firstSliderCalls;
    float volume;
  };
  // With no slider, or with one nested below another view, the call does nothing and the volume
  // stays at 0.5. With two, the first takes the value and the second is not touched.
  const Case cases[] = {
      {VolumeSliders::none, {}, 0.5f},
      {VolumeSliders::nested, {}, 0.5f},
      {VolumeSliders::two, {"setValue 0.9", "touchUpInside"}, 0.9f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sliders));
    vesk::testing::BridgeHarness host;  // a module of its own makes a view of its own
    // Removes the window of the previous case, so that the new one is the key window the module
    // finds.
    uikit::UIApplication::shared().connectedScenes().clear();
    uikit::standin::resetSliderCalls();
    avfoundation::standin::setOutputVolume(0.5f);
    // Has to come before the call, because the module makes its view, with whatever sliders are
    // set here, on the first volume change.
    mediaplayer::standin::setVolumeSliders(c.sliders);
    auto window = addWindow(true);
    host.call("VeskPlayerControl", "setSystemVolume", {0.9});
    host.settle();

    auto volume = onlyVolumeViewIn(*window);
    ASSERT_TRUE(volume);
    if (c.sliders == VolumeSliders::two) {
      EXPECT_EQ(callsOf(volume->subviews()[0].get()), c.firstSliderCalls);
      EXPECT_TRUE(callsOf(volume->subviews()[1].get()).empty());
    } else {
      EXPECT_TRUE(uikit::standin::sliderCalls().empty());
    }
    EXPECT_EQ(avfoundation::AVAudioSession::sharedInstance().outputVolume(), c.volume);
  }
}

TEST_F(PlayerControlTest, TheVolumeIsReadWithoutTouchingTheSession) {
  avfoundation::standin::setOutputVolume(0.3f);
  // 0.3 has no exact binary form, and its float and double values differ. The expected value must
  // therefore be the float widened to double.
  expectResolved(host_.await("VeskPlayerControl", "getSystemVolume"), double(0.3f));
  // Reading must neither configure nor activate the audio session, since activating a session can
  // affect sound from other apps.
  EXPECT_TRUE(avfoundation::standin::audioSessionCalls().empty());
  EXPECT_FALSE(avfoundation::standin::audioSessionIsActive());
}

TEST_F(PlayerControlTest, KeepAwakeSetsAndClearsTheIdleTimerFlag) {
  send("VeskPlayerControl", "setKeepScreenAwake", {true});
  EXPECT_TRUE(uikit::UIApplication::shared().isIdleTimerDisabled());
  send("VeskPlayerControl", "setKeepScreenAwake", {false});
  EXPECT_FALSE(uikit::UIApplication::shared().isIdleTimerDisabled());
}

}  // namespace
