// Stand-in for UIKit's main screen: its bounds and scale.
#pragma once

#include "uikit/CALayer.h"

namespace uikit {

struct UIScreen {
  // The main screen's bounds; a phone-sized default that tests may change.
  static CGRect mainBounds();
  static void setMainBounds(CGRect bounds);
  // Pixels a point: 3 unless a control sets it. Safe on any thread.
  static double mainScale();
};

}  // namespace uikit
