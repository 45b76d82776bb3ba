/*
 * Delivers control events to the actions added for them and records what happens to sliders in one
 * process-wide log. Slider calls write to the log and then, for events, go on to the base class;
 * the log has its own mutex and is handed out as a copy.
 */
#include "uikit/UIControl.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "uikit/UIKitStandIn.h"

namespace uikit {
namespace {

struct SliderLog {
  std::mutex mutex;
  std::vector<standin::SliderCall> calls;
};

SliderLog& sliderLog() {
  static auto* log = new SliderLog();
  return *log;
}

void logSliderCall(const UISlider& slider, std::string call) {
  std::lock_guard lock(sliderLog().mutex);
  sliderLog().calls.push_back({&slider, std::move(call)});
}

std::string valueText(float value) {
  char text[32];
  // %g drops trailing zeros and keeps six significant digits: 0.5 gives "0.5" and 1 gives "1".
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

}  // namespace

void UIControl::addTarget(Action action, UIControlEvent event) {
  // An empty action is dropped here, because calling an empty std::function would throw.
  if (action) targets_.emplace_back(event, std::move(action));
}

void UIControl::sendActions(UIControlEvent event) {
  auto targets = targets_;  // an action may add targets
  for (const auto& [targetEvent, action] : targets) {
    if (targetEvent == event) action(*this);
  }
}

void UISlider::setValue(float value) {
  value_ = value;
  logSliderCall(*this, "setValue " + valueText(value));
}

void UISlider::setValue(float value, bool animated) {
  value_ = value;
  logSliderCall(*this, "setValue " + valueText(value) + (animated ? " animated" : " not animated"));
}

void UISlider::sendActions(UIControlEvent event) {
  // Logged before the actions run, so a setValue made by an action appears after the event that
  // caused it.
  logSliderCall(*this, event == UIControlEvent::touchUpInside ? "touchUpInside" : "valueChanged");
  UIControl::sendActions(event);
}

namespace standin {

std::vector<SliderCall> sliderCalls() {
  std::lock_guard lock(sliderLog().mutex);
  return sliderLog().calls;
}

void resetSliderCalls() {
  std::lock_guard lock(sliderLog().mutex);
  sliderLog().calls.clear();
}

}  // namespace standin
}  // namespace uikit
