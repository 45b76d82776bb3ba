// The application shell through the UIKit and application-framework
// stand-ins: URL and user-activity forwarding, the bundle location, and a
// launch that runs a real bundle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "AppDelegate.h"
#include "HostFactoryDelegate.h"
#include "TempFolder.h"
#include "appframework/AppFrameworkStandIn.h"
#include "dispatch/Dispatch.h"
#include "foundation/ProcessInfo.h"
#include "jshost/Registry.h"
#include "uikit/UIApplication.h"
#include "uikit/UIApplicationMain.h"
#include "uikit/UIKitStandIn.h"

namespace {

using foundation::URL;
using foundation::UserActivity;

// SetUp puts this back to zero, so a tag reported in an earlier case can't satisfy the launch
// test's wait for kRootViewTag.
std::atomic<double> gStartedRootTag{0};
// Each invalidate call overwrites this, so after several calls it speaks only for the last one.
std::atomic<bool> gInvalidatedBeforeTheEnd{false};
// SetUp doesn't reset this count, unlike the two values above. A test has to read it first and
// compare the difference.
std::atomic<int> gInvalidations{0};

// A module the test bundles call to say they ran.
class ShellProbeModule : public jshost::Module {
 public:
  void started(double rootTag) { gStartedRootTag = rootTag; }
  void invalidate() override {
    ++gInvalidations;
    // The status is empty until the application ends, so an empty one here means the module was
    // invalidated in time.
    gInvalidatedBeforeTheEnd = !uikit::endedApplicationMainStatus().has_value();
  }
};

// The class name ties this declaration to the binding below. A bundle reaches the module by the
// exported name, as NativeModules.ShellProbe, and calls the method by the first part of its text,
// started.
const jshost::Declarer kShellProbeDeclaration{{
    .className = "ShellProbeModule",
    .exportedName = "ShellProbe",
    .methods = {{"", "started:(double)rootTag"}},
}};

// The selector given here is the declared method text without the argument's type and name:
// "started:(double)rootTag" is bound as "started:".
const jshost::Binder kShellProbeBinding{{
    .className = "ShellProbeModule",
    .create = [] { return std::make_shared<ShellProbeModule>(); },
    .methods = {jshost::method("started:", &ShellProbeModule::started)},
}};

// Gives the same fixed answer to every callback and keeps what it was handed, so a test can steer
// the delegate's result and then see which subscribers were told.
class RecordingSubscriber : public appframework::AppDelegateSubscriber {
 public:
  explicit RecordingSubscriber(bool answer) : answer_(answer) {}
  bool didFinishLaunching(uikit::UIApplication&, const std::optional<uikit::LaunchOptions>& options) override {
    launches.push_back(options);
    return answer_;
  }
  bool openURL(uikit::UIApplication&, const URL& url, const uikit::OpenURLOptions&) override {
    urls.push_back(url);
    return answer_;
  }
  bool continueUserActivity(uikit::UIApplication&, const UserActivity& activity,
                            const uikit::RestorationHandler&) override {
    // Only the type is kept, which is all the activity test compares.
    activities.push_back(activity.activityType);
    return answer_;
  }

  std::vector<std::optional<uikit::LaunchOptions>> launches;
  std::vector<URL> urls;
  std::vector<std::string> activities;

 private:
  bool answer_;
};

class AppShell : public ::testing::Test {
 protected:
  // Each case starts from a process in which no application ran or ended.
  void SetUp() override {
    appframework::standin::resetLinking();
    uikit::standin::resetApplicationMain();
    gStartedRootTag = 0;
    gInvalidatedBeforeTheEnd = false;
    // The scenes belong to the shared application and so outlive each case. One fresh scene
    // replaces whatever an earlier launch filled, and the launch test then expects the delegate's
    // window to be the only one in it.
    scenes().clear();
    scenes().push_back(std::make_shared<uikit::UIWindowScene>());
  }
  void TearDown() override {
    // Only a launch creates the factory, so cases that never launch have nothing to release.
    // Releasing it here, and not when the fixture's members are destroyed, lets it go before the
    // scenes and the linking records are cleared.
    if (delegate.hostFactory) delegate.hostFactory.reset();
    scenes().clear();
    appframework::standin::resetLinking();
  }

  // Returns the application's own list by reference, so clearing it or adding to it changes what
  // the delegate sees.
  static std::vector<std::shared_ptr<uikit::UIWindowScene>>& scenes() {
    return uikit::UIApplication::shared().connectedScenes();
  }

  // The delegate and the test hold the same object, which lets the test read the records after the
  // launch.
  std::shared_ptr<RecordingSubscriber> subscribe(bool answer) {
    auto subscriber = std::make_shared<RecordingSubscriber>(answer);
    delegate.addSubscriber(subscriber);
    return subscriber;
  }

  // Launches with the bundle `source` given as "--bundle PATH".
  bool launch(const std::string& source, const std::optional<uikit::LaunchOptions>& options) {
    // The arguments are process-wide and TearDown doesn't restore them, so a case that depends on
    // them has to set its own, as the one without a bundle does.
    foundation::ProcessInfo::processInfo().setArguments({"Vesk", "--bundle", folder.write("main.js", source)});
    return delegate.didFinishLaunching(application(), options);
  }

  static uikit::UIApplication& application() { return uikit::UIApplication::shared(); }

  // Declared before the delegate and therefore destroyed after it, so the folder with the bundle
  // is still there while the delegate goes away.
  vesk::testing::TempFolder folder;
  AppDelegate delegate;
};

// The parse result is dereferenced during static initialisation, so this text must stay one that
// URL::parse accepts.
const URL kURL = *URL::parse("vesk://room/42");
const UserActivity kActivity{foundation::kUserActivityTypeBrowsingWeb, URL::parse("https://example.com/room/42")};

TEST_F(AppShell, OpenedURLsGoToTheSubscribersFirstAndOtherwiseToTheLinkingHandler) {
  struct Case {
    std::vector<bool> subscriberAnswers;
    bool linkingAnswer;
    bool expected;
    bool linkingAsked;
  };
  // In the second row the first subscriber declines and the second accepts, so the result is true
  // and the linking handler receives nothing. In the fourth the only subscriber declines, the
  // handler is asked and its true becomes the result. With no subscribers, the handler's answer is
  // the result at once.
  const Case cases[] = {
      {{true}, true, true, false},   {{false, true}, false, true, false},
      {{false}, false, false, true}, {{false}, true, true, true},
      {{}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    // Subscribers add up on a delegate, so each row needs its own; the fixture's would still hold
    // those of the rows before.
    AppDelegate fresh;
    // Clears the URLs received in the previous row, so the size checked below is 0 or 1 for this
    // row alone.
    appframework::standin::resetLinking();
    appframework::standin::setLinkingAnswers({.openURL = c.linkingAnswer});
    for (bool answer : c.subscriberAnswers) fresh.addSubscriber(std::make_shared<RecordingSubscriber>(answer));
    EXPECT_EQ(fresh.openURL(application(), kURL, {{"UIApplicationOpenURLOptionsSourceApplicationKey", "x"}}),
              c.expected);
    EXPECT_EQ(appframework::standin::linkingReceived().urls.size(), c.linkingAsked ? 1u : 0u);
  }
}

TEST_F(AppShell, UserActivitiesReachBothHandlersAndCountAsHandledWhenEitherDid) {
  // Unlike with URLs, one handler's yes doesn't spare the other. With linking true and the
  // subscriber false the result is true, and both have still received the activity once.
  for (bool linkingAnswer : {false, true}) {
    for (bool subscriberAnswer : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "linking " << linkingAnswer << ", subscriber " << subscriberAnswer);
      AppDelegate fresh;
      auto subscriber = std::make_shared<RecordingSubscriber>(subscriberAnswer);
      fresh.addSubscriber(subscriber);
      appframework::standin::resetLinking();
      appframework::standin::setLinkingAnswers({.continueUserActivity = linkingAnswer});
      EXPECT_EQ(fresh.continueUserActivity(application(), kActivity, [](const auto&) {}),
                linkingAnswer || subscriberAnswer);
      EXPECT_EQ(appframework::standin::linkingReceived().activities.size(), 1u);
      EXPECT_EQ(subscriber->activities, std::vector<std::string>{kActivity.activityType});
    }
  }
}

TEST_F(AppShell, TheLinkingHandlersRestorationHandlerForwardsToTheGivenOne) {
  // The optional tells a handler that was never called from one called with an empty list.
  std::optional<std::vector<std::shared_ptr<uikit::UIResponder>>> restored;
  delegate.continueUserActivity(application(), kActivity, [&](const auto& objects) { restored = objects; });
  ASSERT_EQ(appframework::standin::linkingReceived().restorationHandlers.size(), 1u);
  auto restorable = std::make_shared<uikit::UIResponder>();
  // The handler runs only now, after continueUserActivity has returned, so it must not depend on
  // anything that lived just for that call. The test's own lambda refers to restored, which is
  // still in scope.
  appframework::standin::linkingReceived().restorationHandlers[0](
      std::vector<std::shared_ptr<uikit::UIResponder>>{restorable});
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(*restored, std::vector<std::shared_ptr<uikit::UIResponder>>{restorable});
}

class OverridingFactoryDelegate : public HostFactoryDelegate {
 public:
  // A URL that only this override returns shows that bundleURLForBridge makes a virtual call for
  // the default.
  std::optional<URL> defaultBundleURL() override { return URL::parse("file:///override/main.jsbundle"); }
};

TEST_F(AppShell, TheBridgesBundleURLWinsOverTheDefaultWhichIsAskedThroughTheObject) {
  OverridingFactoryDelegate factoryDelegate;
  jshost::Bridge withoutURL({});
  EXPECT_EQ(factoryDelegate.bundleURLForBridge(withoutURL), URL::parse("file:///override/main.jsbundle"));
  jshost::Bridge withURL({.bundleURL = "file:///given/app.jsbundle"});
  EXPECT_EQ(factoryDelegate.bundleURLForBridge(withURL), URL::parse("file:///given/app.jsbundle"));
}

constexpr const char* kStartingBundle = R"js(
  AppRegistry.registerComponent('main', function () {
    return function (props) { NativeModules.ShellProbe.started(props.rootTag); };
  });
)js";

TEST_F(AppShell, LaunchStartsMainInAKeyWindowOverTheMainScreen) {
  EXPECT_FALSE(delegate.window || delegate.hostFactoryDelegate || delegate.hostFactory);
  auto subscriber = subscribe(true);
  ASSERT_TRUE(launch(kStartingBundle, std::nullopt));

  // The launch returns before the bundle is known to have run. The main queue has to be worked
  // until the script reports its root tag, for at most 20 seconds, before the checks below look at
  // the bridge and views.
  ASSERT_TRUE(dispatch::runMainUntil([] { return gStartedRootTag == jshost::kRootViewTag; }, std::chrono::seconds(20)));
  auto& factory = *delegate.hostFactory;
  EXPECT_EQ(factory.delegate(), delegate.hostFactoryDelegate);
  EXPECT_TRUE(delegate.hostFactoryDelegate->dependencyProvider);
  EXPECT_EQ(delegate.window->frame(), uikit::UIScreen::mainBounds());
  EXPECT_TRUE(delegate.window->isKeyWindow());
  EXPECT_EQ(scenes().front()->windows, std::vector<std::shared_ptr<uikit::UIWindow>>{delegate.window});
  EXPECT_EQ(delegate.window->rootViewController()->view(), factory.rootView());
  EXPECT_EQ(factory.bridge()->viewForTag(jshost::kRootViewTag), factory.rootView());
  EXPECT_EQ(factory.bridge()->bundleURL(), URL::fileURL(folder.path().string() + "/main.js").absoluteString());
  // No launch options: none reach the factory or the subscribers.
  EXPECT_EQ(factory.launchOptions(), std::nullopt);
  EXPECT_EQ(subscriber->launches, std::vector<std::optional<uikit::LaunchOptions>>{std::nullopt});
}

TEST_F(AppShell, LaunchOptionsReachTheFactoryAndTheSubscribersWhoseAnswerIsTheLaunchs) {
  const uikit::LaunchOptions options{{"UIApplicationLaunchOptionsURLKey", "vesk://room/42"}};
  auto agreeing = subscribe(true);
  auto refusing = subscribe(false);
  // One refusal makes the launch's answer false although the first subscriber agreed. The factory
  // is still created, and both subscribers are still told once.
  EXPECT_FALSE(launch(kStartingBundle, options));
  EXPECT_EQ(delegate.hostFactory->launchOptions(), options);
  EXPECT_EQ(agreeing->launches, std::vector<std::optional<uikit::LaunchOptions>>{options});
  EXPECT_EQ(refusing->launches.size(), 1u);
}

TEST_F(AppShell, ExitInvalidatesEveryModuleAndThenEndsTheApplication) {
  // The count covers the whole process, so the check below looks for exactly one more than this.
  int before = gInvalidations;
  launch(R"js(
    AppRegistry.registerComponent('main', function () {
      return function () { HostApplication.exit(7); };
    });
  )js",
         std::nullopt);
  // An empty status compares unequal to 7, so the wait goes on while the application is still
  // running.
  ASSERT_TRUE(
      dispatch::runMainUntil([] { return uikit::endedApplicationMainStatus() == 7; }, std::chrono::seconds(20)));
  // The bundle never calls ShellProbe, so this also expects a module that no script used to be
  // created and invalidated.
  EXPECT_EQ(gInvalidations, before + 1);
  EXPECT_TRUE(gInvalidatedBeforeTheEnd);
}

TEST_F(AppShell, LaunchWithoutABundleEndsWithStatusOne) {
  // Replaces the arguments of an earlier launch, which would still name a bundle.
  foundation::ProcessInfo::processInfo().setArguments({"Vesk"});
  delegate.didFinishLaunching(application(), std::nullopt);
  EXPECT_TRUE(
      dispatch::runMainUntil([] { return uikit::endedApplicationMainStatus() == 1; }, std::chrono::seconds(20)));
}

}  // namespace
