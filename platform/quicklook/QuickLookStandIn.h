// Controls of the QuickLook stand-in, for tests and the development runner.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "quicklook/QLPreviewController.h"

namespace quicklook::standin {

// The default list of previewable extensions again.
void reset();
// Lower-case extensions without the dot; replaces the list.
void setPreviewableExtensions(std::set<std::string> extensions);

// The person closes the preview: on the main queue it is dismissed from its
// presenter, then its delegate, if still alive, hears of it.
void dismiss(const std::shared_ptr<QLPreviewController>& controller);

}  // namespace quicklook::standin
