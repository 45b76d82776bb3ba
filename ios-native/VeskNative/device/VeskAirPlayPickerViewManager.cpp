/*
 * Puts a picker view inside a transparent container and lets JavaScript set its two colours and
 * its preference for video devices. The container remembers each setting and passes it on to the
 * picker at once, so no separate apply step is needed.
 */
#include "device/VeskAirPlayPickerViewManager.h"

#include "device/VeskColorText.h"
#include "jshost/Registry.h"

namespace vesk::device {

// The stored preference is pushed to the picker here, so the two agree before any property is set.
VeskAirPlayPickerContainerView::VeskAirPlayPickerContainerView(uikit::CGRect frame) : uikit::UIView(frame) {
  setBackgroundColor(uikit::UIColor::clear());
  pickerView_->setAutoresizingMask(uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight);
  pickerView_->setFrame(bounds());
  pickerView_->setPrioritizesVideoDevices(prioritizesVideoDevices_);
  addSubview(pickerView_);
  applyColors();
}

// The manager creates the container with an empty frame, so the picker is fitted again at each
// layout, once the real size is known.
void VeskAirPlayPickerContainerView::layoutSubviews() {
  uikit::UIView::layoutSubviews();
  pickerView_->setFrame(bounds());
}

// Text that does not parse leaves the picker's present colour alone: after a valid colour, an
// unreadable one changes the stored text but not what is shown.
void VeskAirPlayPickerContainerView::applyColors() {
  if (auto tint = parseColor(tintColorHex_)) pickerView_->setTintColor(tint);
  if (auto active = parseColor(activeTintColorHex_)) pickerView_->setActiveTintColor(active);
}

void VeskAirPlayPickerContainerView::setTintColorHex(const std::string& text) {
  tintColorHex_ = text;
  applyColors();
}

void VeskAirPlayPickerContainerView::setActiveTintColorHex(const std::string& text) {
  activeTintColorHex_ = text;
  applyColors();
}

void VeskAirPlayPickerContainerView::setPrioritizesVideoDevices(bool prioritizes) {
  prioritizesVideoDevices_ = prioritizes;
  pickerView_->setPrioritizesVideoDevices(prioritizes);
}

std::shared_ptr<uikit::UIView> VeskAirPlayPickerViewManager::view() {
  return std::make_shared<VeskAirPlayPickerContainerView>(uikit::CGRect{});
}

namespace {

using View = VeskAirPlayPickerContainerView;

const jshost::Binder kBinding{{
    .className = "VeskAirPlayPickerViewManager",
    .create = [] { return std::make_shared<VeskAirPlayPickerViewManager>(); },
    .properties =
        {
            jshost::property("tintColorHex", &View::setTintColorHex, &View::tintColorHex),
            jshost::property("activeTintColorHex", &View::setActiveTintColorHex, &View::activeTintColorHex),
            jshost::property("prioritizesVideoDevices", &View::setPrioritizesVideoDevices,
                             &View::prioritizesVideoDevices),
        },
}};

}  // namespace
}  // namespace vesk::device
