// Drives the device modules and views as the JavaScript layer does, over the
// UIKit, MediaPlayer, audio-session and Foundation stand-ins, with windows
// in the application's scenes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BridgeHarness.h"
#include "avfoundation/AVAudioSessionStandIn.h"
#include "foundation/FoundationStandIn.h"
#include "mediaplayer/MediaPlayerStandIn.h"
#include "uikit/UIApplication.h"
#include "uikit/UIKitStandIn.h"

namespace vesk::testing {

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { resetStandIns(); }
  void TearDown() override {
    host_.settle();
    uikit::UIApplication::shared().connectedScenes().clear();
    resetStandIns();
  }

  static void resetStandIns() {
    uikit::standin::reset();
    uikit::UIApplication::shared().setIdleTimerDisabled(false);
    avfoundation::standin::resetAudioSession();
    mediaplayer::standin::resetVolumeViews();
    foundation::standin::resetOperatingSystemVersion();
  }

  // A window with a root controller, in a scene of its own.
  std::shared_ptr<uikit::UIWindow> addWindow(
      bool key, uikit::SceneActivationState state = uikit::SceneActivationState::foregroundActive,
      bool withRoot = true) {
    auto window = std::make_shared<uikit::UIWindow>(uikit::UIScreen::mainBounds());
    if (withRoot) window->setRootViewController(std::make_shared<uikit::UIViewController>());
    if (key) window->makeKeyAndVisible();
    auto scene = std::make_shared<uikit::UIWindowScene>();
    scene->activationState = state;
    scene->windows.push_back(window);
    uikit::UIApplication::shared().connectedScenes().push_back(scene);
    return window;
  }

  // A fire-and-forget call, with its main-queue work done.
  void send(const std::string& module, const std::string& method, jshost::Array args = {}) {
    host_.call(module, method, std::move(args));
    host_.settle();
  }

  std::int64_t createView(const std::string& name, const jshost::Dictionary& props) {
    auto tag = host_.bridge().createView(name, props);
    host_.settle();
    return tag;
  }
  void updateView(std::int64_t tag, const jshost::Dictionary& props) {
    host_.bridge().updateView(tag, props);
    host_.settle();
  }
  template <class View>
  std::shared_ptr<View> viewAs(std::int64_t tag) {
    return std::dynamic_pointer_cast<View>(host_.bridge().viewForTag(tag));
  }

  BridgeHarness host_;
};

}  // namespace vesk::testing
