// Drives "TalvixRtc" and "TalvixVideoView" as the JavaScript layer does, over
// the engine and capture-access stand-ins, with a window for the views.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BridgeHarness.h"
#include "avfoundation/AVFoundationStandIn.h"
#include "media/TalvixRtcModule.h"
#include "uikit/UIWindow.h"
#include "zego/ZegoStandIn.h"

namespace vesk::testing {

// A made-up value; no real sign is ever used in tests.
inline constexpr const char* kTestSign = "sign-for-tests";

class RtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zego::standin::reset();
    avfoundation::standin::reset();
    window_ = std::make_shared<uikit::UIWindow>(uikit::UIScreen::mainBounds());
    root_ = std::make_shared<uikit::UIView>();
    window_->addSubview(root_);
    host_.bridge().setRootView(root_);
    host_.settle();
  }

  void TearDown() override {
    zego::standin::holdDestroys(false);
    zego::standin::releaseDestroys();
    rtc("destroyEngine");
    for (const auto& view : std::vector(root_->subviews())) view->removeFromSuperview();
    settleEngine();
  }

  jshost::PromiseOutcome rtc(const std::string& method, jshost::Array args = {}) {
    return host_.await("TalvixRtc", method, std::move(args));
  }
  std::shared_ptr<PendingPromise> rtcLater(const std::string& method, jshost::Array args = {}) {
    auto pending = host_.call("TalvixRtc", method, std::move(args));
    host_.settle();
    return pending;
  }
  void rtcFireAndForget(const std::string& method, jshost::Array args = {}) {
    host_.call("TalvixRtc", method, std::move(args));
    host_.settle();
  }

  // Creates an engine and answers its number.
  int createEngine(double appId = 1, std::int64_t scenario = 3) {
    auto outcome = rtc("createEngine", {appId, kTestSign, scenario});
    EXPECT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
    return zego::standin::lastEngine();
  }

  // An engine in room "r1", publishing "p1" and playing "s2" and "s1";
  // answers the engine's number.
  int startCall() {
    int engine = createEngine();
    rtc("loginRoom", {"r1", "u1", "Ann"});
    rtc("startPublishingStream", {"p1"});
    rtc("startPlayingStream", {"s2"});
    rtc("startPlayingStream", {"s1"});
    return engine;
  }

  // A view joined to the window, as the JavaScript layer places one.
  std::int64_t addView(const jshost::Dictionary& props) {
    auto tag = host_.bridge().createView("TalvixVideoView", props);
    host_.bridge().addToRootView(tag);
    host_.settle();
    return tag;
  }
  void updateView(std::int64_t tag, const jshost::Dictionary& props) {
    host_.bridge().updateView(tag, props);
    host_.settle();
  }
  void removeView(std::int64_t tag) {
    host_.bridge().removeView(tag);
    host_.settle();
  }
  std::shared_ptr<media::TalvixVideoView> view(std::int64_t tag) {
    return std::dynamic_pointer_cast<media::TalvixVideoView>(host_.bridge().viewForTag(tag));
  }

  // Lets the engine thread and the main queue finish what they were given.
  void settleEngine() {
    host_.settle();
    zego::standin::waitIdle();
    host_.settle();
  }

  static std::vector<std::string> callsOf(int engine) { return zego::standin::callsOf(engine); }
  static std::vector<const uikit::UIView*> drawnViews(int engine) { return zego::standin::drawnViews(engine); }

  static void expectResolved(const jshost::PromiseOutcome& outcome, const jshost::Value& value) {
    testing::expectResolved(outcome, value);
  }
  static void expectRejected(const jshost::PromiseOutcome& outcome, const std::string& code,
                             const std::string& message) {
    testing::expectRejected(outcome, code, message);
  }

  BridgeHarness host_;
  std::shared_ptr<uikit::UIWindow> window_;
  std::shared_ptr<uikit::UIView> root_;
};

}  // namespace vesk::testing
