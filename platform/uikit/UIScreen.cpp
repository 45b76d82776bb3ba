#include "uikit/UIScreen.h"

#include <atomic>

#include "uikit/UIKitStandIn.h"

namespace uikit {
namespace {
CGRect gMainScreenBounds{0, 0, 390, 844};
constexpr double kDefaultScale = 3;
std::atomic<double> gMainScale{kDefaultScale};
}  // namespace

CGRect UIScreen::mainBounds() { return gMainScreenBounds; }

void UIScreen::setMainBounds(CGRect bounds) { gMainScreenBounds = bounds; }

double UIScreen::mainScale() { return gMainScale.load(); }

void standin::setScreenScale(double scale) { gMainScale = scale > 0 ? scale : kDefaultScale; }

}  // namespace uikit
