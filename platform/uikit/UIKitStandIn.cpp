/*
 * Sends each setting to the function that owns it, so this code keeps no state itself.
 */
#include "uikit/UIKitStandIn.h"

#include "uikit/UIScreen.h"

namespace uikit::standin {

void reset() {
  setScreenScale(0);
  setIdiom(UIUserInterfaceIdiom::phone);
  refuseDrawHierarchy(false);
  resetPresentations();
  failNextEncoding(false);
  resetScreenBrightness();
  resetFeedback();
  resetSliderCalls();
}

}  // namespace uikit::standin
