// The JavaScript module "PublicDownloads": the user's saved files in
// Documents/Downloads, copied in, opened in a preview or the share sheet,
// and deleted.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "VeskPaths.h"
#include "dispatch/Dispatch.h"
#include "foundation/FileManager.h"
#include "foundation/NSRegularExpression.h"
#include "foundation/Text.h"
#include "foundation/URL.h"
#include "foundation/UUID.h"
#include "jshost/Registry.h"
#include "quicklook/QLPreviewController.h"
#include "uikit/KeyWindow.h"
#include "uikit/UIActivityViewController.h"

namespace vesk::media {
namespace {

using foundation::FileManager;
using foundation::URL;
using jshost::PromiseReject;
using jshost::PromiseResolve;

constexpr const char* kSourceMissing = "本地文件不存在";
constexpr const char* kTargetMissing = "文件不存在或已被移除";
constexpr const char* kNoWindow = "无法获取当前界面窗口";

const FileManager& files() { return FileManager::defaultManager(); }

std::optional<URL> documentsDirectory() {
  auto urls = files().urls(foundation::SearchPathDirectory::documentDirectory,
                           foundation::SearchPathDomainMask::userDomainMask);
  if (urls.empty()) return std::nullopt;
  return urls.front();
}

// Made again each time, so a removed folder comes back.
std::optional<URL> downloadsDirectory() {
  auto documents = documentsDirectory();
  if (!documents) return std::nullopt;
  URL folder = documents->appendingPathComponent("Downloads/");
  (void)files().createDirectory(folder, true);
  return folder;
}

bool isPlainName(const std::string& name) { return !name.empty() && name != "/" && name != "." && name != ".."; }

URL urlOfText(const std::string& text) {
  constexpr std::string_view kFileScheme = "file://";
  if (!text.starts_with(kFileScheme)) return URL::fileURL(text);
  if (auto parsed = URL::parse(text); parsed && parsed->isFileURL()) return *parsed;
  std::string rest = text.substr(kFileScheme.size());
  return URL::fileURL(foundation::removingPercentEncoding(rest).value_or(rest));
}

// A path kept from an earlier container still finds its file in the
// current container's downloads folder.
std::optional<URL> repairedDownload(const URL& url) {
  auto components = url.pathComponents();
  std::size_t count = components.size();
  if (count < 3 || components[count - 2] != "Downloads" || components[count - 3] != "Documents") return std::nullopt;
  const std::string& name = components[count - 1];
  if (!isPlainName(name)) return std::nullopt;
  auto folder = downloadsDirectory();
  if (!folder) return std::nullopt;
  URL candidate = folder->appendingPathComponent(name);
  if (!files().fileExists(candidate.path())) return std::nullopt;
  return candidate;
}

std::optional<URL> resolvePath(const std::string& given) {
  std::string text = foundation::trimWhitespaceAndNewlines(given);
  if (text.empty()) return std::nullopt;
  URL url = urlOfText(text);
  if (files().fileExists(url.path())) return url;
  return repairedDownload(url).value_or(url);
}

bool isRegularFile(const URL& url) {
  auto values = files().resourceValues(url, {foundation::URLResourceKey::isRegularFile});
  return values && values.value().isRegularFile.value_or(false);
}

std::optional<foundation::FileIdentity> identityOf(const URL& url) {
  auto values = files().resourceValues(url, {foundation::URLResourceKey::fileResourceIdentifier});
  if (!values) return std::nullopt;
  return values.value().fileResourceIdentifier;
}

// The nine characters no saved name may hold, and NUL.
std::string sanitizedName(const std::string& displayName) {
  static const auto forbidden = foundation::NSRegularExpression::make(R"([/\\:*?"<>|\x{0}])");
  std::string trimmed = foundation::trimWhitespaceAndNewlines(displayName);
  return forbidden ? forbidden.value().stringByReplacingMatches(trimmed, "_") : trimmed;
}

// Copied beside the destination under a hidden name, then renamed over it,
// so an older file of that name stays whole until the copy is.
foundation::Result<void> moveOver(const URL& staged, const URL& destination) {
  if (!files().fileExists(destination.path())) return files().moveItem(staged, destination);
  auto replaced = files().replaceItemAt(destination, staged);
  if (!replaced) return replaced.error();
  return {};
}

// Copied beside the destination under a hidden name, then renamed over it,
// so an older file of that name stays whole until the copy is.
foundation::Result<void> copyReplacing(const URL& source, const URL& folder, const URL& destination) {
  URL staged = folder.appendingPathComponent("." + foundation::uuidString() + ".partial");
  auto copied = files().copyItem(source, staged);
  if (copied) copied = moveOver(staged, destination);
  if (!copied) (void)files().removeItem(staged);
  return copied;
}

void saveNow(const std::string& localUri, const std::string& displayName, const PromiseResolve& resolve,
             const PromiseReject& reject) {
  auto source = resolvePath(localUri);
  // Links are followed; a folder or anything else is no file to save.
  if (!source || !isRegularFile(*source)) return reject("E_NOT_FOUND", kSourceMissing);
  std::string name = sanitizedName(displayName);
  if (!isPlainName(name)) name = source->lastPathComponent();
  auto folder = downloadsDirectory();
  if (!folder) return reject("E_NOT_FOUND", kSourceMissing);
  URL destination = folder->appendingPathComponent(name);
  // The same file under another spelling or through a link: nothing to copy.
  auto sourceIdentity = identityOf(*source);
  if (sourceIdentity && sourceIdentity == identityOf(destination)) return resolve(destination.absoluteString());
  auto copied = copyReplacing(*source, *folder, destination);
  if (!copied) return reject("E_IO", copied.error().description, copied.error());
  resolve(destination.absoluteString());
}

// The path of the item itself (a link, not its target) with the links of
// its folder followed; none for the root and names such as "..".
std::optional<std::string> itemPath(const URL& url) {
  URL standardized = url.standardizedFileURL();
  std::string name = standardized.lastPathComponent();
  if (!isPlainName(name)) return std::nullopt;
  auto parent = paths::resolve(standardized.deletingLastPathComponent().path());
  if (!parent) return std::nullopt;
  return (*parent == "/" ? "" : *parent) + "/" + name;
}

// What a delete may remove: only what lies in the container, and never the
// container's own folders. Answers the item's path as checked.
std::optional<std::string> removableItem(const URL& url) {
  auto documents = documentsDirectory();
  auto item = itemPath(url);
  if (!documents || !item) return std::nullopt;
  URL root = documents->deletingLastPathComponent();
  auto rootPath = paths::resolve(root.path());
  std::string folder = item->substr(0, item->rfind('/'));
  if (!rootPath || (folder != *rootPath && !paths::isInside(folder, *rootPath))) return std::nullopt;
  for (const char* standard :
       {"", "Documents", "Documents/Downloads", "Library", "Library/Caches", "Library/Application Support", "tmp"}) {
    if (itemPath(*standard ? root.appendingPathComponent(standard) : root) == item) return std::nullopt;
  }
  return item;
}

// Serves one open preview: its single item, and the dismissal.
class QuickLookPreviewHelper : public quicklook::QLPreviewControllerDataSource,
                               public quicklook::QLPreviewControllerDelegate {
 public:
  QuickLookPreviewHelper(URL previewItem, std::function<void()> onDismiss)
      : previewItem_(std::move(previewItem)), onDismiss_(std::move(onDismiss)) {}

  int numberOfPreviewItems(quicklook::QLPreviewController&) override { return 1; }
  URL previewItemAt(quicklook::QLPreviewController&, int) override { return previewItem_; }
  void previewControllerDidDismiss(quicklook::QLPreviewController&) override {
    if (onDismiss_) onDismiss_();
  }

 private:
  URL previewItem_;
  std::function<void()> onDismiss_;
};

}  // namespace

class PublicDownloadsModule : public jshost::Module {
 public:
  void saveToDownloads(const std::string& localUri, const std::string& displayName, const std::string& mimeType,
                       PromiseResolve resolve, PromiseReject reject) {
    (void)mimeType;
    dispatch::globalQueue(dispatch::QoS::userInitiated)->async([localUri, displayName, resolve, reject] {
      saveNow(localUri, displayName, resolve, reject);
    });
  }

  void openPublicDownload(const std::string& uri, const std::string& mimeType, PromiseResolve resolve,
                          PromiseReject reject) {
    (void)mimeType;
    auto url = resolvePath(uri);
    if (url) url = url->standardizedFileURL();
    if (!url || !files().fileExists(url->path())) return reject("E_NOT_FOUND", kTargetMissing);
    // Held until the hop is done, so the promise always settles.
    auto self = std::static_pointer_cast<PublicDownloadsModule>(shared_from_this());
    dispatch::mainQueue()->async([self, file = *url, resolve, reject] { self->present(file, resolve, reject); });
  }

  void deletePublicDownload(const std::string& uri, PromiseResolve resolve, PromiseReject reject) {
    (void)reject;
    auto url = resolvePath(uri);
    if (url) {
      if (auto item = removableItem(*url)) (void)files().removeItem(URL::fileURL(*item));
    }
    resolve(true);
  }

 private:
  void present(const URL& file, const PromiseResolve& resolve, const PromiseReject& reject) {
    auto window = uikit::keyWindow(uikit::KeyWindowFallback::foregroundSceneThenAnyWindow);
    auto presenter = window ? uikit::presentingViewController(*window) : nullptr;
    if (!presenter) return reject("E_UI", kNoWindow);
    if (quicklook::QLPreviewController::canPreview(file)) {
      presentPreview(*presenter, file, resolve);
    } else {
      presentShareSheet(*presenter, file, resolve);
    }
  }

  void presentPreview(uikit::UIViewController& presenter, const URL& file, const PromiseResolve& resolve) {
    auto controller = std::make_shared<quicklook::QLPreviewController>();
    const void* key = controller.get();
    auto helper = std::make_shared<QuickLookPreviewHelper>(file, [self = weakSelf(this), key] {
      if (auto module = self.lock()) module->activePreviewHelpers_.erase(key);
    });
    activePreviewHelpers_[key] = helper;
    controller->setDataSource(helper);
    controller->setDelegate(helper);
    presenter.present(controller, true, [resolve] { resolve(true); });
  }

  static void presentShareSheet(uikit::UIViewController& presenter, const URL& file, const PromiseResolve& resolve) {
    auto sheet = std::make_shared<uikit::UIActivityViewController>(std::vector<URL>{file});
    if (auto* popover = sheet->popoverPresentationController()) {
      const auto& view = presenter.view();
      auto bounds = view->bounds();
      popover->setSourceView(view);
      popover->setSourceRect({bounds.x + bounds.width / 2, bounds.y + bounds.height / 2, 1, 1});
    }
    presenter.present(sheet, true, [resolve] { resolve(true); });
  }

  // Main thread only: keeps each preview's helper until it is dismissed.
  std::map<const void*, std::shared_ptr<QuickLookPreviewHelper>> activePreviewHelpers_;
};

namespace {

const jshost::Binder kPublicDownloadsBinding{{
    .className = "PublicDownloadsModule",
    .create = [] { return std::make_shared<PublicDownloadsModule>(); },
    .methods =
        {
            jshost::method("saveToDownloads:displayName:mimeType:resolver:rejecter:",
                           &PublicDownloadsModule::saveToDownloads),
            jshost::method("openPublicDownload:mimeType:resolver:rejecter:",
                           &PublicDownloadsModule::openPublicDownload),
            jshost::method("deletePublicDownload:resolver:rejecter:", &PublicDownloadsModule::deletePublicDownload),
        },
}};

}  // namespace
}  // namespace vesk::media
