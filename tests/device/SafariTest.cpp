// "VeskSafari.openUrl": which URLs open, the tint, where the browser is
// presented from, and the promise across the transition.
#include <gtest/gtest.h>

#include "DeviceFixture.h"
#include "dispatch/Dispatch.h"
#include "safariservices/SFSafariViewController.h"

namespace {

using safariservices::SFSafariViewController;
using safariservices::SFSafariViewControllerDismissButtonStyle;
using vesk::testing::DeviceTest;
using vesk::testing::expectRejected;
using vesk::testing::expectResolved;

constexpr const char* kInvalidUrlMessage = "无效的网页地址";
constexpr const char* kNoControllerMessage = "无法获取当前界面窗口";

// Opens go through the bridge, and what UIKit was asked to present is read from the presentation
// log.
class SafariTest : public DeviceTest {
 protected:
  jshost::PromiseOutcome openUrl(const std::string& url, const std::string& tint = "") {
    return host_.await("VeskSafari", "openUrl", {url, tint});
  }
  // The browser of the last presentation, if it was one.
  static std::shared_ptr<SFSafariViewController> lastBrowser() {
    auto log = uikit::standin::presentations();
    // The log holds only a weak reference, so this is null when the controller is already gone, as
    // well as when it is not a browser.
    return log.empty() ? nullptr : std::dynamic_pointer_cast<SFSafariViewController>(log.back().presented.lock());
  }
  // Draining the main queue lets the dismissal finish, so the next open in a loop starts from a
  // window with nothing presented on it.
  static void closeBrowser() {
    if (auto browser = lastBrowser()) browser->dismiss();
    dispatch::drainMain();
  }
};

TEST_F(SafariTest, OnlyWebPagesWithAHostOpenAndRefusedOnesReachNoUi) {
  addWindow(true);
  // The first text is what JavaScript passes, the second what the browser gets. Surrounding white
  // space is removed, and the scheme is matched without regard to case but handed on as written.
  const std::pair<const char*, const char*> opens[] = {
      {"https://example.com/a?b=1", "https://example.com/a?b=1"},
      {"HTTPS://Example.com", "HTTPS://Example.com"},
      {" http://127.0.0.1:8080/x \n", "http://127.0.0.1:8080/x"},
      {"http://[::1]/", "http://[::1]/"},
  };
  for (const auto& [text, opened] : opens) {
    SCOPED_TRACE(text);
    expectResolved(openUrl(text), true);
    auto browser = lastBrowser();
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->url().absoluteString(), opened);
    closeBrowser();
  }

  const char* refused[] = {"",
                           "example.com",
                           "//example.com",
                           "javascript:alert(1)",
                           "file:///etc/passwd",
                           "data:text/html,x",
                           "mailto:a@b.c",
                           "tel:123",
                           "ftp://example.com/",
                           "https:///p",
                           "http:example.com",
                           "https://exa mple.com"};
  // The opens above are in the log too, so it is emptied before checking that the refused ones add
  // nothing.
  uikit::standin::resetPresentations();
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    expectRejected(openUrl(text), "E_INVALID_URL", kInvalidUrlMessage);
  }
  host_.settle();
  EXPECT_TRUE(uikit::standin::presentations().empty());
}

// A tint that cannot be read does not fail the open. The browser appears all the same, with no
// tint set.
TEST_F(SafariTest, OnlySixHexDigitsTintTheBrowser) {
  addWindow(true);
  const uikit::UIColor dodgerBlue{0x1E / 255.0, 0x90 / 255.0, 1, 1};
  // One leading "#" is optional, and white space around the text is dropped. Eight digits and the
  // three-digit short form are refused. U+FF11 is a full-width "1", which is a digit but not an
  // ASCII hex digit.
  const std::pair<const char*, std::optional<uikit::UIColor>> cases[] = {
      {"#1E90FF", dodgerBlue},     {"1e90ff", dodgerBlue},   {" #1E90FF\n", dodgerBlue},
      {"#1E90FF80", std::nullopt}, {"#fff", std::nullopt},   {"#12345G", std::nullopt},
      {"##123456", std::nullopt},  {"0x1E90", std::nullopt}, {"#\uFF11E90FF", std::nullopt},
      {"", std::nullopt},          {"   ", std::nullopt},
  };
  for (const auto& [tint, color] : cases) {
    SCOPED_TRACE(tint);
    expectResolved(openUrl("https://example.com", tint), true);
    auto browser = lastBrowser();
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->preferredControlTintColor(), color);
    closeBrowser();
  }
}

TEST_F(SafariTest, PresentsFromTheLastSheetOfTheKeyWindowOrTheForegroundScene) {
  // The background window comes first, so simply taking the first window would pick the wrong one.
  addWindow(false, uikit::SceneActivationState::background);
  auto key = addWindow(true);
  auto sheet = std::make_shared<uikit::UIViewController>();
  key->rootViewController()->present(sheet);
  dispatch::drainMain();
  expectResolved(openUrl("https://example.com"), true);
  // The sheet already covers the root controller, so the browser has to be presented from the
  // sheet.
  EXPECT_EQ(lastBrowser()->presentingViewController(), sheet);

  // The second half has no key window at all, which leaves the state of the scene to decide.
  uikit::UIApplication::shared().connectedScenes().clear();
  addWindow(false, uikit::SceneActivationState::background);
  auto foreground = addWindow(false);
  expectResolved(openUrl("https://example.com"), true);
  EXPECT_EQ(lastBrowser()->presentingViewController(), foreground->rootViewController());
}

TEST_F(SafariTest, NoWindowOrNoRootRejects) {
  expectRejected(openUrl("https://example.com"), "E_NO_VC", kNoControllerMessage);
  // The last argument leaves the window without a root controller. That gives the same rejection
  // as having no window.
  addWindow(true, uikit::SceneActivationState::foregroundActive, false);
  expectRejected(openUrl("https://example.com"), "E_NO_VC", kNoControllerMessage);
  EXPECT_TRUE(uikit::standin::presentations().empty());
}

TEST_F(SafariTest, ResolvesOnceTheAnimatedCloseStyleBrowserIsOnScreen) {
  addWindow(true);
  // Holding keeps the transition unfinished, so the test can look at the promise between the start
  // of the presentation and its completion.
  uikit::standin::holdPresentations(true);
  auto pending = host_.call("VeskSafari", "openUrl", {"https://example.com", ""});
  host_.settle();
  EXPECT_FALSE(pending->settled());
  auto log = uikit::standin::presentations();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].animated);
  EXPECT_EQ(lastBrowser()->dismissButtonStyle(), SFSafariViewControllerDismissButtonStyle::close);

  uikit::standin::completePresentations();
  auto outcome = host_.await(pending);
  ASSERT_TRUE(outcome);
  expectResolved(*outcome, true);
}

// A double tap: the second browser would be presented from the first while
// that one is still being presented, which UIKit refuses without a word.
TEST_F(SafariTest, ASecondOpenDuringTheTransitionRejectsAndTheFirstStillResolves) {
  addWindow(true);
  uikit::standin::holdPresentations(true);
  auto first = host_.call("VeskSafari", "openUrl", {"https://example.com/1", ""});
  auto second = host_.call("VeskSafari", "openUrl", {"https://example.com/2", ""});
  // Both calls run up to the held transition here: the first waits for its completion, and the
  // second already finds it in progress.
  host_.settle();
  auto refused = host_.await(second);
  ASSERT_TRUE(refused);
  // The second call must settle by itself. UIKit would not report the refused presentation, so a
  // promise waiting for its completion would stay open.
  expectRejected(*refused, "E_NO_VC", kNoControllerMessage);
  EXPECT_FALSE(first->settled());

  uikit::standin::completePresentations();
  auto opened = host_.await(first);
  ASSERT_TRUE(opened);
  expectResolved(*opened, true);
  // The refused call must not appear in the log, so the second browser was never handed to UIKit.
  EXPECT_EQ(uikit::standin::presentations().size(), 1u);
}

}  // namespace
