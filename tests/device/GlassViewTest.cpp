// "VeskLiquidGlassView": its first state, the corner rule through layout,
// the effect before and from system 26, and the exported constant.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "DeviceFixture.h"
#include "device/VeskLiquidGlassViewManager.h"

namespace {

using uikit::CALayerCornerCurve;
using uikit::UIBlurEffect;
using uikit::UIBlurEffectStyle;
using uikit::UIColor;
using uikit::UIGlassEffect;
using uikit::UIGlassEffectStyle;
using vesk::device::VeskLiquidGlassContainerView;
using vesk::testing::DeviceTest;

// Builds glass panels from props through the view manager and reads back their layers, frames and
// effects. The two versions stand on either side of the change from blur to glass, and a test that
// depends on the version sets it before it creates the view or reads the constants. Corner checks
// look at the panel's layer and the effect view's layer together, because both must be rounded
// alike. Changes of size take effect on the layers only through a layout pass.
constexpr foundation::OperatingSystemVersion kSystem18{18, 0, 0};
constexpr foundation::OperatingSystemVersion kSystem26{26, 0, 0};
// Both flags together let the effect view follow the panel in width and in height.
constexpr unsigned kFlexibleSize = uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight;

class GlassViewTest : public DeviceTest {
 protected:
  // createView gives a tag, which viewAs turns into the concrete class, so a test can read members
  // that the bridge does not offer.
  std::shared_ptr<VeskLiquidGlassContainerView> glass(const jshost::Dictionary& props) {
    return viewAs<VeskLiquidGlassContainerView>(createView("VeskLiquidGlassView", props));
  }
};

// No version is set and no layout is forced here: the frame is still empty, yet the full radius of
// 16 is already on both layers.
TEST_F(GlassViewTest, ANewViewIsAClearRoundedPanelOverOneEffectView) {
  auto view = glass({});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->cornerRadius(), 16);
  EXPECT_EQ(view->glassStyle(), "regular");
  EXPECT_FALSE(view->interactive());
  EXPECT_FALSE(view->isDark());
  EXPECT_EQ(view->tintColorHex(), "");
  EXPECT_EQ(view->frame(), uikit::CGRect{});
  EXPECT_EQ(view->backgroundColor(), UIColor::clear());
  EXPECT_FALSE(view->isUserInteractionEnabled());
  EXPECT_TRUE(view->clipsToBounds());

  const auto& effect = view->effectView();
  ASSERT_EQ(view->subviews().size(), 1u);
  // The effect view must be the panel's one child, so whatever is drawn behind the content comes
  // from it.
  EXPECT_EQ(view->subviews()[0], effect);
  EXPECT_FALSE(effect->isUserInteractionEnabled());
  EXPECT_EQ(effect->autoresizingMask(), kFlexibleSize);
  EXPECT_TRUE(effect->clipsToBounds());
  EXPECT_EQ(effect->frame(), view->bounds());
  // Plain pointers suffice in this loop, since the views keep their layers alive throughout.
  for (const auto* layer : {view->layer().get(), effect->layer().get()}) {
    EXPECT_EQ(layer->cornerRadius(), 16);
    EXPECT_EQ(layer->cornerCurve(), CALayerCornerCurve::continuous);
  }
  // The fixture's default system has glass, so the first effect is the glass one with no style,
  // tint or interaction set.
  EXPECT_EQ(effect->effect(), uikit::UIVisualEffect(UIGlassEffect{}));
  EXPECT_EQ(effect->contentView()->backgroundColor(), UIColor::clear());
}

TEST_F(GlassViewTest, TheCornerNeverExceedsHalfTheShorterSideOfASizedView) {
  // The first two numbers size the view, cornerRadius is the prop as sent, and expected is what
  // both layers must show after layout.
  struct Case {
    double width, height, cornerRadius, expected;
  };
  // Half the shorter side is the limit: 20 x 100 allows 10, so 16 is cut to 10, while 40 x 40
  // allows 20 and keeps 16. A view of 0 x 0 has no size yet and keeps 16 rather than dropping to
  // 0. A negative radius and NaN both become 0.
  const Case cases[] = {
      {40, 40, 16, 16}, {20, 100, 16, 10}, {0, 0, 16, 16}, {40, 40, -5, 0}, {40, 40, std::nan(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " r" + std::to_string(c.cornerRadius));
    auto view = glass({{"cornerRadius", c.cornerRadius}});
    view->setFrame({0, 0, c.width, c.height});
    // The limit is applied during layout, so without this call the layers could still show the
    // radius from before the resize.
    view->layoutIfNeeded();
    EXPECT_EQ(view->layer()->cornerRadius(), c.expected);
    EXPECT_EQ(view->effectView()->layer()->cornerRadius(), c.expected);
    EXPECT_EQ(view->effectView()->frame(), view->bounds());
  }

  // A square of 200 allows up to 100, so the wanted 60 stands until the height shrinks to 80.
  auto view = glass({{"cornerRadius", 60.0}});
  view->setFrame({10, 10, 200, 200});
  view->layoutIfNeeded();
  EXPECT_EQ(view->layer()->cornerRadius(), 60);
  view->setFrame({10, 10, 200, 80});
  EXPECT_EQ(view->layer()->cornerRadius(), 60);  // until the next layout pass
  // The new shorter side is 80, so the limit is 40 and the wanted 60 no longer fits.
  view->layoutIfNeeded();
  for (const auto* layer : {view->layer().get(), view->effectView()->layer().get()}) {
    EXPECT_EQ(layer->cornerRadius(), 40);
    EXPECT_EQ(layer->cornerCurve(), CALayerCornerCurve::continuous);
  }
  // The effect view lies in the panel's own coordinates, hence the origin 0, 0 although the panel
  // sits at 10, 10.
  EXPECT_EQ(view->effectView()->frame(), (uikit::CGRect{0, 0, 200, 80}));
}

TEST_F(GlassViewTest, TheEffectFollowsTheSystemVersion) {
  // In an eight-digit colour the last pair is the alpha: 80 in hexadecimal is 128, so the alpha is
  // 128/255.
  const UIColor translucentRed{1, 0, 0, 128 / 255.0};
  const UIColor green{0, 1, 0, 1};
  // Effect and content background are expected separately because the tint moves: with glass it is
  // part of the effect and the content stays clear, with the blur it is painted on the content
  // over an untinted effect.
  struct Case {
    const char* name;
    foundation::OperatingSystemVersion system;
    jshost::Dictionary props;
    uikit::UIVisualEffect effect;
    UIColor contentBackground;
  };
  // glassStyle is matched exactly, so a capital letter or a leading space falls back to regular. A
  // tint that cannot be parsed counts as no tint. isDark matters only to the blur, while
  // glassStyle and interactive matter only to glass.
  const Case cases[] = {
      {"glass by default", kSystem26, {}, UIGlassEffect{}, UIColor::clear()},
      {"clear glass",
       kSystem26,
       {{"glassStyle", "clear"}},
       UIGlassEffect{.style = UIGlassEffectStyle::clear},
       UIColor::clear()},
      {"Clear is regular", kSystem26, {{"glassStyle", "Clear"}}, UIGlassEffect{}, UIColor::clear()},
      {"' clear' is regular", kSystem26, {{"glassStyle", " clear"}}, UIGlassEffect{}, UIColor::clear()},
      {"interactive glass", kSystem26, {{"interactive", true}}, UIGlassEffect{.isInteractive = true}, UIColor::clear()},
      {"8-digit glass tint",
       kSystem26,
       {{"tintColorHex", "#FF000080"}},
       UIGlassEffect{.tintColor = translucentRed},
       UIColor::clear()},
      {"6-digit glass tint",
       kSystem26,
       {{"tintColorHex", "#00FF00"}},
       UIGlassEffect{.tintColor = green},
       UIColor::clear()},
      {"dark changes no glass", kSystem26, {{"isDark", true}}, UIGlassEffect{}, UIColor::clear()},
      {"light blur", kSystem18, {}, UIBlurEffect{}, UIColor::clear()},
      {"dark blur",
       kSystem18,
       {{"isDark", true}},
       UIBlurEffect{UIBlurEffectStyle::systemChromeMaterialDark},
       UIColor::clear()},
      {"8-digit tint over the blur", kSystem18, {{"tintColorHex", "#FF000080"}}, UIBlurEffect{}, translucentRed},
      {"6-digit tint over the blur", kSystem18, {{"tintColorHex", "#00FF00"}}, UIBlurEffect{}, green},
      {"glass texts change no blur",
       kSystem18,
       {{"glassStyle", "clear"}, {"interactive", true}},
       UIBlurEffect{},
       UIColor::clear()},
      {"unparsable tint", kSystem18, {{"tintColorHex", "#GG0000"}}, UIBlurEffect{}, UIColor::clear()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the view is created, since the first effect is chosen for the system of that
    // moment.
    foundation::standin::setOperatingSystemVersion(c.system);
    auto view = glass(c.props);
    EXPECT_EQ(view->effectView()->effect(), c.effect);
    EXPECT_EQ(view->effectView()->contentView()->backgroundColor(), c.contentBackground);
  }
}

// Runs on both systems because the tint sits in a different place on each, and an update must take
// it away from either.
TEST_F(GlassViewTest, ClearingTheTintRemovesIt) {
  for (auto system : {kSystem18, kSystem26}) {
    SCOPED_TRACE(system.majorVersion);
    foundation::standin::setOperatingSystemVersion(system);
    auto tag = createView("VeskLiquidGlassView", {{"tintColorHex", "#00FF00"}});
    // The same view is updated, so a tint left over from its creation would show up below.
    updateView(tag, {{"tintColorHex", ""}});
    auto view = viewAs<VeskLiquidGlassContainerView>(tag);
    EXPECT_EQ(view->effectView()->contentView()->backgroundColor(), UIColor::clear());
    // get_if gives null when the effect is a blur, so the tint check below bites only on system
    // 26; on 18 the background check above does the work.
    const auto* glassEffect = std::get_if<UIGlassEffect>(&*view->effectView()->effect());
    EXPECT_TRUE(!glassEffect || !glassEffect->tintColor.has_value());
  }
}

// One host answers for both versions in turn, so the constant has to be worked out when asked for
// and not kept from the first reading.
TEST_F(GlassViewTest, TheManagerTellsWhetherTheSystemHasGlass) {
  foundation::standin::setOperatingSystemVersion(kSystem18);
  EXPECT_EQ(host_.bridge().constantsOf("VeskLiquidGlassView"),
            (jshost::Dictionary{{"supportsOfficialLiquidGlass", false}}));
  foundation::standin::setOperatingSystemVersion(kSystem26);
  EXPECT_EQ(host_.bridge().constantsOf("VeskLiquidGlassView"),
            (jshost::Dictionary{{"supportsOfficialLiquidGlass", true}}));
}

}  // namespace
