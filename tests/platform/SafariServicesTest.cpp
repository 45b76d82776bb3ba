// The in-app browser stand-in takes web pages only, as the real one does.
#include <gtest/gtest.h>

#include "safariservices/SFSafariViewController.h"

namespace {

using safariservices::SFSafariViewController;
using safariservices::SFSafariViewControllerDismissButtonStyle;

TEST(SafariViewController, TakesWebPagesWithDoneAndTheSystemTintByDefault) {
  // The scheme is matched without regard to case, and the URL keeps its capitals as given.
  SFSafariViewController browser(*foundation::URL::parse("HTTPS://example.com/a"));
  EXPECT_EQ(browser.url().absoluteString(), "HTTPS://example.com/a");
  EXPECT_EQ(browser.dismissButtonStyle(), SFSafariViewControllerDismissButtonStyle::done);
  EXPECT_EQ(browser.preferredControlTintColor(), std::nullopt);
}

TEST(SafariViewControllerDeathTest, AbortsOnAnyOtherScheme) {
  // Runs the dying child as a fresh process instead of a bare fork, which matters once other
  // threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last one has no scheme at all, yet it parses, so the refusal comes from the controller.
  for (const char* text : {"file:///etc/passwd", "javascript:alert(1)", "example.com"}) {
    auto url = foundation::URL::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_DEATH(SFSafariViewController browser(*url), "http or https") << text;
  }
}

}  // namespace
