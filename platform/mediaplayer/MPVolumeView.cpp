/*
 * Fills a volume view with its sliders once, in the constructor, following a process-wide
 * arrangement that the functions in standin change. A view that already exists keeps the subviews
 * it was built with.
 */
#include "mediaplayer/MPVolumeView.h"

#include <atomic>
#include <memory>

#include "avfoundation/AVAudioSessionStandIn.h"
#include "mediaplayer/MediaPlayerStandIn.h"
#include "uikit/UIControl.h"

namespace mediaplayer {
namespace {

// Atomic, so that setting the arrangement from another thread does not race with a constructor
// that reads it.
std::atomic<standin::VolumeSliders> gSliders{standin::VolumeSliders::one};

// The system's volume follows the slider when it is let go.
std::shared_ptr<uikit::UISlider> makeVolumeSlider() {
  auto slider = std::make_shared<uikit::UISlider>();
  slider->addTarget(
      [](uikit::UIControl& sender) {
        // The cast holds because this action is registered on nothing but the slider made above.
        avfoundation::standin::setOutputVolume(static_cast<uikit::UISlider&>(sender).value());
      },
      uikit::UIControlEvent::touchUpInside);
  return slider;
}

}  // namespace

MPVolumeView::MPVolumeView(uikit::CGRect frame) : uikit::UIView(frame) {
  switch (gSliders.load()) {
    case standin::VolumeSliders::none:
      break;
    case standin::VolumeSliders::one:
      addSubview(makeVolumeSlider());
      break;
    case standin::VolumeSliders::two:
      addSubview(makeVolumeSlider());
      addSubview(makeVolumeSlider());
      break;
    // Looking through the direct subviews alone finds the wrapper here and no slider.
    case standin::VolumeSliders::nested: {
      auto wrapper = std::make_shared<uikit::UIView>();
      wrapper->addSubview(makeVolumeSlider());
      addSubview(wrapper);
      break;
    }
  }
}

namespace standin {

void setVolumeSliders(VolumeSliders sliders) { gSliders = sliders; }

void resetVolumeViews() { gSliders = VolumeSliders::one; }

}  // namespace standin
}  // namespace mediaplayer
