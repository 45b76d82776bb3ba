/*
 * Lets scripts read and set screen brightness and system volume, and keep the screen awake. Work
 * that touches UIKit is moved to the main queue, while the volume is read directly from the audio
 * session. Setting the volume drives the slider inside a hidden volume view, which is created on
 * first use and kept for later calls.
 */
#include "device/VeskPlayerControlModule.h"

#include <cmath>

#include "avfoundation/AVAudioSession.h"
#include "dispatch/Dispatch.h"
#include "jshost/Registry.h"
#include "uikit/KeyWindow.h"
#include "uikit/UIApplication.h"
#include "uikit/UIControl.h"
#include "uikit/UIScreen.h"

namespace vesk::device {
namespace {

// Levels run from 0 to 1; NaN is no level and is left out before this.
double clampedLevel(double value) {
  // 1.4 becomes 1 and -0.2 becomes 0. NaN would pass both tests and come out unchanged, which is
  // why the setters drop it first.
  if (value <= 0) return 0;
  if (value > 1) return 1;
  return value;
}

// Looks only at immediate subviews; the pointer is borrowed from the view and must not outlive it.
uikit::UISlider* firstDirectSlider(const uikit::UIView& view) {
  for (const auto& subview : view.subviews()) {
    if (auto* slider = dynamic_cast<uikit::UISlider*>(subview.get())) return slider;
  }
  return nullptr;
}

}  // namespace

void VeskPlayerControl::runOnMain(std::function<void()> work) {
  // The captured shared pointer keeps the module alive until the block has run, which makes the
  // raw "this" in setSystemVolume's block valid.
  dispatch::mainQueue()->async([keep = shared_from_this(), work = std::move(work)] { work(); });
}

void VeskPlayerControl::getBrightness(jshost::PromiseResolve resolve, jshost::PromiseReject) {
  runOnMain([resolve] { resolve(uikit::UIScreen::mainBrightness()); });
}

void VeskPlayerControl::setBrightness(double value) {
  if (std::isnan(value)) return;
  runOnMain([level = clampedLevel(value)] { uikit::UIScreen::setMainBrightness(level); });
}

void VeskPlayerControl::getSystemVolume(jshost::PromiseResolve resolve, jshost::PromiseReject) {
  // Resolved on the calling thread, unlike brightness, since no view is involved.
  resolve(static_cast<double>(avfoundation::AVAudioSession::sharedInstance().outputVolume()));
}

void VeskPlayerControl::setSystemVolume(double value) {
  if (std::isnan(value)) return;
  runOnMain([this, level = static_cast<float>(clampedLevel(value))] {
    uikit::UISlider* slider = firstDirectSlider(ensureVolumeView());
    // Without a slider the volume stays as it is and the caller is not told.
    if (!slider) return;
    slider->setValue(level);
    // Setting the value in code sends no control event, so the touch-up is sent by hand to make
    // the slider act on it.
    slider->sendActions(uikit::UIControlEvent::touchUpInside);
  });
}

void VeskPlayerControl::setKeepScreenAwake(bool enabled) {
  runOnMain([enabled] { uikit::UIApplication::shared().setIdleTimerDisabled(enabled); });
}

mediaplayer::MPVolumeView& VeskPlayerControl::ensureVolumeView() {
  if (!volumeView_) {
    // Out of sight by position, size and near-zero alpha, yet not marked hidden.
    volumeView_ = std::make_shared<mediaplayer::MPVolumeView>(uikit::CGRect{-1000, -1000, 1, 1});
    volumeView_->setShowsRouteButton(false);
    volumeView_->setClipsToBounds(true);
    volumeView_->setAlpha(0.01);
  } else if (volumeView_->superview()) {
    return *volumeView_;  // left in its window, key or not
  }
  // With no key window the view is returned unattached; the next call finds it without a superview
  // and tries again.
  if (auto window = uikit::keyWindow()) window->addSubview(volumeView_);
  return *volumeView_;
}

namespace {

const jshost::Binder kBinding{{
    .className = "VeskPlayerControl",
    .create = [] { return std::make_shared<VeskPlayerControl>(); },
    .methods =
        {
            jshost::method("getBrightness:rejecter:", &VeskPlayerControl::getBrightness),
            jshost::method("setBrightness:", &VeskPlayerControl::setBrightness),
            jshost::method("getSystemVolume:rejecter:", &VeskPlayerControl::getSystemVolume),
            jshost::method("setSystemVolume:", &VeskPlayerControl::setSystemVolume),
            jshost::method("setKeepScreenAwake:", &VeskPlayerControl::setKeepScreenAwake),
        },
}};

}  // namespace
}  // namespace vesk::device
