// Stand-in for AVKit's route picker button. There are no routes to pick; the
// button keeps its colours and its video-first flag. Its tint is the view's
// (none: the system tint).
#pragma once

#include <optional>

#include "uikit/UIView.h"

namespace avkit {

// Main-thread only, like UIKit.
class AVRoutePickerView : public uikit::UIView {
 public:
  using uikit::UIView::UIView;

  // The colour while a route is active; none: the system's.
  const std::optional<uikit::UIColor>& activeTintColor() const { return activeTintColor_; }
  void setActiveTintColor(std::optional<uikit::UIColor> color) { activeTintColor_ = color; }
  bool prioritizesVideoDevices() const { return prioritizesVideoDevices_; }
  void setPrioritizesVideoDevices(bool prioritizes) { prioritizesVideoDevices_ = prioritizes; }

 private:
  std::optional<uikit::UIColor> activeTintColor_;
  bool prioritizesVideoDevices_ = false;
};

}  // namespace avkit
