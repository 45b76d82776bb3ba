// Stand-in for UIKit's visual-effect view and its effects: a blur of a
// material style or a glass effect. The effect is only recorded; the content
// view fills the effect view at every layout pass.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "uikit/UIView.h"

namespace uikit {

enum class UIBlurEffectStyle { systemChromeMaterialDark, systemChromeMaterialLight };

struct UIBlurEffect {
  UIBlurEffectStyle style = UIBlurEffectStyle::systemChromeMaterialLight;
  bool operator==(const UIBlurEffect&) const = default;
};

enum class UIGlassEffectStyle { regular, clear };

struct UIGlassEffect {
  UIGlassEffectStyle style = UIGlassEffectStyle::regular;
  bool isInteractive = false;
  std::optional<UIColor> tintColor;
  bool operator==(const UIGlassEffect&) const = default;
};

using UIVisualEffect = std::variant<UIBlurEffect, UIGlassEffect>;

// Main-thread only, like UIKit.
class UIVisualEffectView : public UIView {
 public:
  explicit UIVisualEffectView(std::optional<UIVisualEffect> effect = std::nullopt);

  const std::optional<UIVisualEffect>& effect() const { return effect_; }
  void setEffect(std::optional<UIVisualEffect> effect) { effect_ = std::move(effect); }
  const std::shared_ptr<UIView>& contentView() const { return contentView_; }

 protected:
  void layoutSubviews() override;

 private:
  std::optional<UIVisualEffect> effect_;
  std::shared_ptr<UIView> contentView_;
};

}  // namespace uikit
