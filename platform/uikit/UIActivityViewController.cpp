/*
 * Stores the URLs and decides once, at construction, whether a popover exists; later idiom changes
 * do not matter.
 */
#include "uikit/UIActivityViewController.h"

#include "uikit/UIDevice.h"

namespace uikit {

UIActivityViewController::UIActivityViewController(std::vector<foundation::URL> activityItems)
    : activityItems_(std::move(activityItems)) {
  if (UIDevice::current().userInterfaceIdiom() == UIUserInterfaceIdiom::pad) popover_.emplace();
}

}  // namespace uikit
