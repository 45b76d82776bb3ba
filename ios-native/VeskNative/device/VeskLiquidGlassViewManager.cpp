/*
 * Builds a rounded, touch-transparent panel around one visual effect view and keeps it in step
 * with five script properties. Each setter stores its value and at once runs one of two appliers:
 * the corner applier, which also runs on every layout pass because the radius depends on the size,
 * or the effect applier, which rebuilds the whole effect from the stored fields. The properties
 * can therefore arrive in any order.
 */
#include "device/VeskLiquidGlassViewManager.h"

#include <algorithm>
#include <cmath>

#include "device/VeskColorText.h"
#include "foundation/ProcessInfo.h"
#include "jshost/Registry.h"

namespace vesk::device {
namespace {

using uikit::CALayerCornerCurve;

// Decides both the effect that is drawn and the constant exported to the script side, so the two
// agree.
bool hasGlassEffect() { return foundation::ProcessInfo::processInfo().isOperatingSystemAtLeast({26, 0, 0}); }

void setContinuousCorner(uikit::CALayer& layer, double radius) {
  layer.setCornerRadius(radius);
  layer.setCornerCurve(CALayerCornerCurve::continuous);
}

}  // namespace

VeskLiquidGlassContainerView::VeskLiquidGlassContainerView(uikit::CGRect frame) : uikit::UIView(frame) {
  setBackgroundColor(uikit::UIColor::clear());
  // UIKit's hit testing skips a view with interaction off together with its subviews, so touches
  // reach what lies behind the panel.
  setUserInteractionEnabled(false);

  effectView_->setUserInteractionEnabled(false);
  effectView_->setAutoresizingMask(uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight);
  effectView_->setFrame(bounds());
  effectView_->setClipsToBounds(true);
  effectView_->layer()->setCornerCurve(CALayerCornerCurve::continuous);
  addSubview(effectView_);

  setClipsToBounds(true);
  layer()->setCornerCurve(CALayerCornerCurve::continuous);
  // Both appliers run once here so that a view whose properties are never set still shows the
  // defaults.
  applyCorner();
  applyEffect();
}

void VeskLiquidGlassContainerView::layoutSubviews() {
  uikit::UIView::layoutSubviews();
  effectView_->setFrame(bounds());
  applyCorner();
}

// Never more than half the shorter side of a view that has a size.
void VeskLiquidGlassContainerView::applyCorner() {
  const uikit::CGRect area = bounds();
  const double half = std::min(area.width, area.height) * 0.5;
  // A 100 by 40 view gives a half of 20, so a radius of 30 becomes 20 and one of 16 stays. Before
  // the first layout the size is zero; the stored radius is then used uncapped and corrected by
  // the next layout pass.
  double radius = half > 0 && half < cornerRadius_ ? half : cornerRadius_;
  // Written as a negated comparison because NaN fails every comparison; a plain "radius < 0" would
  // let it through.
  if (!(radius >= 0)) radius = 0;  // negative or not a number
  setContinuousCorner(*layer(), radius);
  setContinuousCorner(*effectView_->layer(), radius);
}

void VeskLiquidGlassContainerView::applyEffect() {
  const std::optional<uikit::UIColor> tint = parseColor(tintColorHex_);
  if (hasGlassEffect()) {
    uikit::UIGlassEffect glass;
    glass.style = glassStyle_ == "clear" ? uikit::UIGlassEffectStyle::clear : uikit::UIGlassEffectStyle::regular;
    glass.isInteractive = interactive_;
    if (tint) glass.tintColor = tint;
    effectView_->setEffect(glass);
    // Clears the background that the blur branch uses for its tint; here the tint belongs to the
    // glass itself.
    effectView_->contentView()->setBackgroundColor(uikit::UIColor::clear());
    return;
  }
  effectView_->setEffect(uikit::UIBlurEffect{isDark_ ? uikit::UIBlurEffectStyle::systemChromeMaterialDark
                                                     : uikit::UIBlurEffectStyle::systemChromeMaterialLight});
  // The blur effect is given no tint, so the colour is laid over it; a text that gives no colour
  // clears an earlier one.
  effectView_->contentView()->setBackgroundColor(tint.value_or(uikit::UIColor::clear()));
}

void VeskLiquidGlassContainerView::setCornerRadius(double radius) {
  cornerRadius_ = radius;
  applyCorner();
}

void VeskLiquidGlassContainerView::setGlassStyle(const std::string& style) {
  glassStyle_ = style;
  applyEffect();
}

void VeskLiquidGlassContainerView::setInteractive(bool interactive) {
  interactive_ = interactive;
  applyEffect();
}

void VeskLiquidGlassContainerView::setIsDark(bool dark) {
  isDark_ = dark;
  applyEffect();
}

void VeskLiquidGlassContainerView::setTintColorHex(const std::string& text) {
  tintColorHex_ = text;
  applyEffect();
}

std::shared_ptr<uikit::UIView> VeskLiquidGlassViewManager::view() {
  // The zero frame is only a start; layout gives the view its size.
  return std::make_shared<VeskLiquidGlassContainerView>(uikit::CGRect{});
}

jshost::Dictionary VeskLiquidGlassViewManager::constantsToExport() {
  return {{"supportsOfficialLiquidGlass", hasGlassEffect()}};
}

namespace {

using View = VeskLiquidGlassContainerView;

const jshost::Binder kBinding{{
    .className = "VeskLiquidGlassViewManager",
    .create = [] { return std::make_shared<VeskLiquidGlassViewManager>(); },
    .properties =
        {
            jshost::property("cornerRadius", &View::setCornerRadius, &View::cornerRadius),
            jshost::property("glassStyle", &View::setGlassStyle, &View::glassStyle),
            jshost::property("interactive", &View::setInteractive, &View::interactive),
            jshost::property("isDark", &View::setIsDark, &View::isDark),
            jshost::property("tintColorHex", &View::setTintColorHex, &View::tintColorHex),
        },
}};

}  // namespace
}  // namespace vesk::device
