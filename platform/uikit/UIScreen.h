// Stand-in for UIKit's main screen: its bounds, scale and brightness.
#pragma once

#include "uikit/CALayer.h"

namespace uikit {

struct UIScreen {
  // The main screen's bounds; a phone-sized default that tests may change.
  static CGRect mainBounds();
  static void setMainBounds(CGRect bounds);
  // Pixels a point: 3 unless a control sets it. Safe on any thread.
  static double mainScale();
  // From 0 to 1; 0.5 until set. Kept as given: the system's clamping is not
  // simulated. Safe on any thread.
  static double mainBrightness();
  static void setMainBrightness(double brightness);
};

}  // namespace uikit
