// The native view "VeskAirPlayPickerView": the system's route button filling
// a plain view, with colours and a video-first flag.
#pragma once

#include <memory>
#include <string>

#include "avkit/AVRoutePickerView.h"
#include "jshost/Module.h"

namespace vesk::device {

class VeskAirPlayPickerContainerView : public uikit::UIView {
 public:
  explicit VeskAirPlayPickerContainerView(uikit::CGRect frame);

  // A text that gives no colour leaves the button's colour as it was.
  void setTintColorHex(const std::string& text);
  void setActiveTintColorHex(const std::string& text);
  void setPrioritizesVideoDevices(bool prioritizes);

  const std::string& tintColorHex() const { return tintColorHex_; }
  const std::string& activeTintColorHex() const { return activeTintColorHex_; }
  bool prioritizesVideoDevices() const { return prioritizesVideoDevices_; }
  const std::shared_ptr<avkit::AVRoutePickerView>& pickerView() const { return pickerView_; }

 protected:
  void layoutSubviews() override;

 private:
  void applyColors();

  std::shared_ptr<avkit::AVRoutePickerView> pickerView_ = std::make_shared<avkit::AVRoutePickerView>();
  std::string tintColorHex_;
  std::string activeTintColorHex_;
  bool prioritizesVideoDevices_ = false;
};

class VeskAirPlayPickerViewManager : public jshost::ViewManager {
 public:
  std::shared_ptr<uikit::UIView> view() override;
};

}  // namespace vesk::device
