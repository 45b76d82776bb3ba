// "VeskAirPlayPickerView" and the colour texts it shares with the glass view.
#include <gtest/gtest.h>

#include <cmath>

#include "DeviceFixture.h"
#include "device/VeskAirPlayPickerViewManager.h"
#include "device/VeskColorText.h"

namespace {

using uikit::UIColor;
using vesk::device::parseColor;
using vesk::device::VeskAirPlayPickerContainerView;
using vesk::testing::DeviceTest;

TEST(ColorText, HexAndRgbaFormsAsTheScannerAndTheConversionReadThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const UIColor fromScan{0, 0x12 / 255.0, 0xab / 255.0, 1};
  const UIColor red{1, 0, 0, 1};
  const std::pair<std::string, std::optional<UIColor>> cases[] = {
      {"#FF0000", red},
      {" #ff000080 ", UIColor{1, 0, 0, 128 / 255.0}},
      {"#12abzz", fromScan},
      {"#0x12ab", fromScan},
      {"#0X12ab", fromScan},
      {"#0xGGGG", UIColor{0, 0, 0, 1}},
      {"# ff000", UIColor{0x0f / 255.0, 0xf0 / 255.0, 0, 1}},  // the scan skips the blank; the count has it
      {"#1234567g", UIColor{0x01 / 255.0, 0x23 / 255.0, 0x45 / 255.0, 0x67 / 255.0}},
      {"#fff", std::nullopt},
      {"#", std::nullopt},
      {"#FF00000", std::nullopt},
      {"#GG0000", std::nullopt},
      {"#-12345", std::nullopt},
      {"#12ab\u00E9", std::nullopt},  // five characters in six bytes
      {"#" + std::string(20, 'f'), std::nullopt},
      {"", std::nullopt},
      {"transparent", std::nullopt},
      {"Transparent", std::nullopt},
      {"rgb(255,0,0)", std::nullopt},
      {"RGBA(255,0,0,1)", std::nullopt},
      {"rgba(1,2,3,4)x", std::nullopt},
      {"rgba(255, 128, 0, 0.5)", UIColor{1, 128 / 255.0, 0, 0.5}},
      {"rgba(0,0,0,0.3)", UIColor{0, 0, 0, 0.3}},
      {"rgba(255,x,0,0,1)", red},
      {"rgba(,255,,0,0,1)", red},
      {"rgba(255\t,0,0,1)", red},
      {"rgba(+1e2,0x10,0,1)", UIColor{100 / 255.0, 16 / 255.0, 0, 1}},
      {"rgba(300,0,0,2)", UIColor{300 / 255.0, 0, 0, 2}},
      {"rgba(1e999,0,0,1)", UIColor{inf, 0, 0, 1}},
      {"rgba(255,0,0)", std::nullopt},
      {"rgba(255,0,0,1,1)", std::nullopt},
      {"rgba(0,\n0,0,1)", std::nullopt},  // the line break is not trimmed
  };
  for (const auto& [text, color] : cases) EXPECT_EQ(parseColor(text), color) << text;
}

class AirPlayViewTest : public DeviceTest {
 protected:
  std::shared_ptr<VeskAirPlayPickerContainerView> picker(std::int64_t tag) {
    return viewAs<VeskAirPlayPickerContainerView>(tag);
  }
};

TEST_F(AirPlayViewTest, ANewViewHoldsOnlyTheRouteButtonInTheSystemColours) {
  auto view = picker(createView("VeskAirPlayPickerView", {}));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->backgroundColor(), UIColor::clear());
  EXPECT_EQ(view->frame(), uikit::CGRect{});
  ASSERT_EQ(view->subviews().size(), 1u);
  const auto& button = view->pickerView();
  EXPECT_EQ(view->subviews()[0], button);
  EXPECT_EQ(button->autoresizingMask(),
            unsigned{uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight});
  EXPECT_FALSE(button->prioritizesVideoDevices());
  EXPECT_EQ(button->tintColor(), std::nullopt);
  EXPECT_EQ(button->activeTintColor(), std::nullopt);
}

TEST_F(AirPlayViewTest, ATextWithoutAColourChangesNothing) {
  const UIColor red{1, 0, 0, 1};
  const UIColor green{0, 1, 0, 1};
  auto tag = createView("VeskAirPlayPickerView", {{"tintColorHex", "#FF0000"}});
  updateView(tag, {{"tintColorHex", ""}});
  EXPECT_EQ(picker(tag)->pickerView()->tintColor(), red);
  updateView(tag, {{"tintColorHex", "not a colour"}});
  EXPECT_EQ(picker(tag)->pickerView()->tintColor(), red);

  auto other = createView("VeskAirPlayPickerView", {});
  updateView(other, {{"activeTintColorHex", "#00FF00"}});
  EXPECT_EQ(picker(other)->pickerView()->activeTintColor(), green);
  EXPECT_EQ(picker(other)->pickerView()->tintColor(), std::nullopt);
}

TEST_F(AirPlayViewTest, TheVideoFlagIsForwardedAndLayoutFillsTheView) {
  auto tag = createView("VeskAirPlayPickerView", {{"prioritizesVideoDevices", true}});
  auto view = picker(tag);
  EXPECT_TRUE(view->pickerView()->prioritizesVideoDevices());
  updateView(tag, {{"prioritizesVideoDevices", false}});
  EXPECT_FALSE(view->pickerView()->prioritizesVideoDevices());

  view->setFrame({5, 5, 44, 30});
  view->layoutIfNeeded();
  EXPECT_EQ(view->pickerView()->frame(), view->bounds());
}

}  // namespace
