// Stand-in for MediaPlayer's system volume view. Like the real one it holds
// a volume slider among its subviews; moving the slider and letting go
// (touch up inside) sets the audio session's output volume to its value.
// How the next views hold their slider is a control (MediaPlayerStandIn.h).
#pragma once

#include "uikit/UIView.h"

namespace mediaplayer {

// Main-thread only, like UIKit.
class MPVolumeView : public uikit::UIView {
 public:
  explicit MPVolumeView(uikit::CGRect frame);

  bool showsRouteButton() const { return showsRouteButton_; }
  void setShowsRouteButton(bool shows) { showsRouteButton_ = shows; }

 private:
  bool showsRouteButton_ = true;
};

}  // namespace mediaplayer
