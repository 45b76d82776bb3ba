// The native view "VeskLiquidGlassView": a rounded panel over one visual
// effect view, glass from system 26 on and a chrome-material blur before.
#pragma once

#include <memory>
#include <string>

#include "jshost/Module.h"
#include "uikit/UIVisualEffectView.h"

namespace vesk::device {

class VeskLiquidGlassContainerView : public uikit::UIView {
 public:
  explicit VeskLiquidGlassContainerView(uikit::CGRect frame);

  void setCornerRadius(double radius);
  void setGlassStyle(const std::string& style);
  void setInteractive(bool interactive);
  void setIsDark(bool dark);
  void setTintColorHex(const std::string& text);

  double cornerRadius() const { return cornerRadius_; }
  const std::string& glassStyle() const { return glassStyle_; }
  bool interactive() const { return interactive_; }
  bool isDark() const { return isDark_; }
  const std::string& tintColorHex() const { return tintColorHex_; }
  const std::shared_ptr<uikit::UIVisualEffectView>& effectView() const { return effectView_; }

 protected:
  void layoutSubviews() override;

 private:
  void applyCorner();
  void applyEffect();

  std::shared_ptr<uikit::UIVisualEffectView> effectView_ = std::make_shared<uikit::UIVisualEffectView>();
  double cornerRadius_ = 16;
  std::string glassStyle_ = "regular";
  bool interactive_ = false;
  bool isDark_ = false;
  std::string tintColorHex_;
};

class VeskLiquidGlassViewManager : public jshost::ViewManager {
 public:
  std::shared_ptr<uikit::UIView> view() override;
  // "supportsOfficialLiquidGlass": whether the system has the glass effect.
  jshost::Dictionary constantsToExport() override;
};

}  // namespace vesk::device
