// Presentations: completions come later on the main queue, a controller
// presents one at a time, and the share sheet's popover exists on a pad only.
#include <gtest/gtest.h>

#include <chrono>

#include "dispatch/Dispatch.h"
#include "uikit/UIActivityViewController.h"
#include "uikit/UIKitStandIn.h"

namespace {

using uikit::UIViewController;

class Presentation : public ::testing::Test {
 protected:
  // The idiom, the hold and the log are shared by the process, so a test that changes them must
  // not leave them for the next.
  void TearDown() override { uikit::standin::reset(); }
};

TEST_F(Presentation, CompletesOnTheMainQueueAndRefusesASecond) {
  auto root = std::make_shared<UIViewController>();
  auto sheet = std::make_shared<UIViewController>();
  auto other = std::make_shared<UIViewController>();
  int completed = 0, refusedCompleted = 0;
  root->present(sheet, true, [&] { ++completed; });
  // Refused because `root` already presents `sheet`. A refusal is silent: no log entry and no
  // completion.
  root->present(other, true, [&] { ++refusedCompleted; });
  EXPECT_EQ(completed, 0);  // never on the caller's stack
  EXPECT_EQ(root->presentedViewController(), sheet);
  EXPECT_EQ(sheet->presentingViewController(), root);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return completed == 1; }, std::chrono::seconds(10)));
  // Runs whatever is still queued, so that a wrongly scheduled completion of the refused call
  // would be counted before the check.
  dispatch::drainMain();
  EXPECT_EQ(refusedCompleted, 0);

  auto log = uikit::standin::presentations();
  ASSERT_EQ(log.size(), 1u);
  // The log holds controllers weakly, hence the lock().
  EXPECT_EQ(log[0].presenter.lock(), root);
  EXPECT_EQ(log[0].presented.lock(), sheet);

  int dismissed = 0;
  sheet->dismiss(true, [&] { ++dismissed; });  // the presented one asks its presenter
  // The link is cleared within the call; only the completion waits for the main queue.
  EXPECT_EQ(root->presentedViewController(), nullptr);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return dismissed == 1; }, std::chrono::seconds(10)));

  uikit::standin::holdPresentations(true);
  root->present(other, false, [&] { ++completed; });
  dispatch::drainMain();
  EXPECT_EQ(uikit::standin::heldPresentations(), 1u);
  // Still 1 from the first presentation: draining the queue does not finish a held one.
  EXPECT_EQ(completed, 1);
  uikit::standin::completePresentations();
  EXPECT_TRUE(dispatch::runMainUntil([&] { return completed == 2; }, std::chrono::seconds(10)));
}

TEST_F(Presentation, AControllerBeingPresentedRefusesUntilItsTransitionEnds) {
  auto root = std::make_shared<UIViewController>();
  auto sheet = std::make_shared<UIViewController>();
  auto next = std::make_shared<UIViewController>();
  // Holding keeps the transition open, so `sheet` stays in the state of being presented for as
  // long as the test needs.
  uikit::standin::holdPresentations(true);
  root->present(sheet, true);
  EXPECT_TRUE(sheet->isBeingPresented());
  int refusedCompleted = 0;
  sheet->present(next, true, [&] { ++refusedCompleted; });
  // Both ends of the link stay empty after a refusal.
  EXPECT_EQ(sheet->presentedViewController(), nullptr);
  EXPECT_EQ(next->presentingViewController(), nullptr);

  uikit::standin::completePresentations();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !sheet->isBeingPresented(); }, std::chrono::seconds(10)));
  // Only root's presentation was logged, and the refused one was not kept to run later.
  EXPECT_EQ(uikit::standin::presentations().size(), 1u);
  EXPECT_EQ(uikit::standin::heldPresentations(), 0u);
  EXPECT_EQ(refusedCompleted, 0);

  // The same call that was refused now works, since the transition is over.
  sheet->present(next, true);
  EXPECT_EQ(sheet->presentedViewController(), next);
}

TEST_F(Presentation, ShareSheetHasAPopoverOnAPadOnly) {
  auto url = foundation::URL::fileURL("/tmp/a.zip");
  // Run before the idiom is set, so it covers the default, which is not a pad.
  EXPECT_EQ(uikit::UIActivityViewController({url}).popoverPresentationController(), nullptr);
  uikit::standin::setIdiom(uikit::UIUserInterfaceIdiom::pad);
  EXPECT_NE(uikit::UIActivityViewController({url}).popoverPresentationController(), nullptr);
}

}  // namespace
