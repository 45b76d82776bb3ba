/*
 * Decides whether a file can be previewed from its extension alone, without opening it or checking
 * that it exists. The accepted extensions form one process-wide set behind a mutex, which the
 * controls replace as a whole.
 */
#include "quicklook/QLPreviewController.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "dispatch/Dispatch.h"
#include "quicklook/QuickLookStandIn.h"

namespace quicklook {
namespace {

// Documents, pictures, audio and video the phone's previewer shows.
const std::set<std::string>& defaultExtensions() {
  static const auto* extensions = new std::set<std::string>{
      "pdf",  "txt", "rtf",   "csv",     "html", "htm", "doc",  "docx", "xls",  "xlsx", "ppt",
      "pptx", "key", "pages", "numbers", "png",  "jpg", "jpeg", "gif",  "heic", "tif",  "tiff",
      "bmp",  "mp3", "m4a",   "aac",     "wav",  "mp4", "mov",  "m4v",  "usdz"};
  return *extensions;
}

struct Previewable {
  std::mutex mutex;
  std::set<std::string> extensions = defaultExtensions();
};

Previewable& previewable() {
  static auto* instance = new Previewable();
  return *instance;
}

std::string extensionOf(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  // "a.tar.GZ" gives "gz", while "notes" and the dot file ".pdf" give an empty extension, as does
  // a name ending in a dot.
  if (dot == std::string::npos || dot == 0) return "";
  std::string extension = name.substr(dot + 1);
  // Taking each character as unsigned matters, since std::tolower is undefined for negative values
  // other than EOF.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

}  // namespace

bool QLPreviewController::canPreview(const foundation::URL& url) {
  if (!url.isFileURL()) return false;
  std::string extension = extensionOf(url.path());
  std::lock_guard lock(previewable().mutex);
  return !extension.empty() && previewable().extensions.count(extension) > 0;
}

namespace standin {

void reset() { setPreviewableExtensions(defaultExtensions()); }

// Entries must be lower case and without the dot, because they are compared with the lowered
// extension.
void setPreviewableExtensions(std::set<std::string> extensions) {
  std::lock_guard lock(previewable().mutex);
  previewable().extensions = std::move(extensions);
}

void dismiss(const std::shared_ptr<QLPreviewController>& controller) {
  dispatch::mainQueue()->async([controller] {
    if (!controller) return;
    // Only a presented controller is dismissed, but the delegate is told either way.
    if (controller->presentingViewController()) controller->dismiss(true);
    if (auto delegate = controller->delegate()) delegate->previewControllerDidDismiss(*controller);
  });
}

}  // namespace standin
}  // namespace quicklook
