/*
 * Creates the shared application on first use and never deletes it.
 */
#include "UIApplication.h"

namespace uikit {

UIApplication& UIApplication::shared() {
  static auto* application = new UIApplication();
  return *application;
}

}  // namespace uikit
