// Stand-in for UIKit's control with its targets, and the slider. A slider
// logs how its value was set and which events it sent (UIKitStandIn.h).
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "uikit/UIView.h"

namespace uikit {

enum class UIControlEvent { touchUpInside, valueChanged };

// Main-thread only, like UIKit.
class UIControl : public UIView {
 public:
  using Action = std::function<void(UIControl& sender)>;

  using UIView::UIView;

  void addTarget(Action action, UIControlEvent event);
  // Runs the actions added for the event, in the order added.
  virtual void sendActions(UIControlEvent event);

 private:
  std::vector<std::pair<UIControlEvent, Action>> targets_;
};

class UISlider : public UIControl {
 public:
  using UIControl::UIControl;

  float value() const { return value_; }
  void setValue(float value);
  void setValue(float value, bool animated);
  void sendActions(UIControlEvent event) override;

 private:
  float value_ = 0;
};

}  // namespace uikit
