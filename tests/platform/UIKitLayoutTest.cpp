// The view stand-in's layout pass, and the visual-effect view that fills
// itself with its content view in it.
#include <gtest/gtest.h>

#include "uikit/UIVisualEffectView.h"

namespace {

class CountingView : public uikit::UIView {
 public:
  int layouts = 0;

 protected:
  void layoutSubviews() override { ++layouts; }
};

TEST(Layout, ASizeChangeMarksTheViewAndOneLayoutPassClearsIt) {
  auto parent = std::make_shared<CountingView>();
  auto child = std::make_shared<CountingView>();
  parent->addSubview(child);
  EXPECT_FALSE(parent->needsLayout());

  parent->setFrame({10, 10, 0, 0});  // a move alone
  EXPECT_FALSE(parent->needsLayout());
  parent->setFrame({10, 10, 50, 50});
  child->setFrame({0, 0, 5, 5});
  EXPECT_TRUE(parent->needsLayout());

  parent->layoutIfNeeded();
  parent->layoutIfNeeded();
  EXPECT_EQ(parent->layouts, 1);
  EXPECT_EQ(child->layouts, 1);  // the subviews are laid out in the same pass
  EXPECT_FALSE(child->needsLayout());

  child->setNeedsLayout();
  parent->layoutIfNeeded();
  EXPECT_EQ(parent->layouts, 1);
  EXPECT_EQ(child->layouts, 2);
}

TEST(Layout, TheEffectViewsContentViewFillsItAfterLayout) {
  auto effect = std::make_shared<uikit::UIVisualEffectView>();
  EXPECT_EQ(effect->effect(), std::nullopt);
  ASSERT_EQ(effect->subviews().size(), 1u);
  EXPECT_EQ(effect->subviews()[0], effect->contentView());

  effect->setFrame({3, 4, 120, 60});
  effect->layoutIfNeeded();
  EXPECT_EQ(effect->contentView()->frame(), (uikit::CGRect{0, 0, 120, 60}));
}

}  // namespace
