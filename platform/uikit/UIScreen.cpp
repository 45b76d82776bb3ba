#include "uikit/UIScreen.h"

#include <atomic>

#include "uikit/UIKitStandIn.h"

namespace uikit {
namespace {
CGRect gMainScreenBounds{0, 0, 390, 844};
constexpr double kDefaultScale = 3;
std::atomic<double> gMainScale{kDefaultScale};
constexpr double kDefaultBrightness = 0.5;
std::atomic<double> gMainBrightness{kDefaultBrightness};
}  // namespace

CGRect UIScreen::mainBounds() { return gMainScreenBounds; }

void UIScreen::setMainBounds(CGRect bounds) { gMainScreenBounds = bounds; }

double UIScreen::mainScale() { return gMainScale.load(); }

double UIScreen::mainBrightness() { return gMainBrightness.load(); }

void UIScreen::setMainBrightness(double brightness) { gMainBrightness = brightness; }

void standin::resetScreenBrightness() { gMainBrightness = kDefaultBrightness; }

// A NaN fails the comparison too, and so gives 3.
void standin::setScreenScale(double scale) { gMainScale = scale > 0 ? scale : kDefaultScale; }

}  // namespace uikit
