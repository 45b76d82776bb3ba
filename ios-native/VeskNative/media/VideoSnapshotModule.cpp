/*
 * Captures stills from playing video or from a view, saves them as PNG files and optionally in the
 * photo library, and makes cached JPEG thumbnails for video URLs. A capture starts on the main
 * queue, where the view, its player item and the first pixel buffer are read, and then moves to a
 * work queue for encoding and writing. If no video frame can be had, it returns to the main queue
 * and renders the view. Thumbnails run on a utility queue and are looked up on disk before being
 * generated. Both kinds of file share one pruning routine that keeps the newest.
 */
#include "media/VideoSnapshotModule.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "VeskSettings.h"
#include "avfoundation/AVAssetImageGenerator.h"
#include "avfoundation/AVPlayerItemVideoOutput.h"
#include "avfoundation/AVPlayerLayer.h"
#include "commoncrypto/CommonDigest.h"
#include "coreimage/CGImageSource.h"
#include "coreimage/CIImage.h"
#include "dispatch/Dispatch.h"
#include "foundation/DataFile.h"
#include "foundation/FileManager.h"
#include "foundation/NSRegularExpression.h"
#include "foundation/Text.h"
#include "jshost/Bridge.h"
#include "photos/PHAssetChangeRequest.h"
#include "photos/PHPhotoLibrary.h"
#include "uikit/KeyWindow.h"
#include "uikit/UIGraphicsImageRenderer.h"
#include "uikit/UIImage.h"
#include "uikit/UIScreen.h"

namespace vesk::media {
namespace {

using avfoundation::AVPlayerItem;
using avfoundation::AVPlayerItemVideoOutput;
using avfoundation::CMTime;
using foundation::FileManager;
using foundation::URL;
using ImagePtr = std::shared_ptr<const uikit::UIImage>;

// Used both when no view is found and when a view cannot be rendered, so JavaScript sees the same
// E_VIEW failure for either.
constexpr const char* kViewNotReady = "目标视图尚未就绪";
constexpr const char* kSnapshotFolder = "vesk_snapshots";
constexpr const char* kThumbnailFolder = "vesk_video_thumbs";
// Applied after each successful write, so the file just written counts towards the limit.
constexpr std::size_t kMaxSnapshots = 12;
constexpr std::size_t kMaxThumbnails = 200;
// Beyond this a render would take gigabytes before anything could fail.
constexpr double kMaxRenderPixels = 64.0 * 1024 * 1024;
// Together with the pause this bounds the wait for a frame: 6 tries of 25 ms block the work queue
// for about 150 ms plus the copying.
constexpr int kFrameTries = 6;
constexpr auto kFrameTryPause = std::chrono::milliseconds(25);
constexpr double kThumbnailSide = 480;
constexpr double kThumbnailQuality = 0.82;

// Bundles the two callbacks so that they can be copied together into each block that may settle
// the call.
struct Promise {
  jshost::PromiseResolve resolve;
  jshost::PromiseReject reject;
};

// A global queue is concurrent, so two captures may encode and write at the same time.
dispatch::QueuePtr workQueue() { return dispatch::globalQueue(dispatch::QoS::userInitiated); }

// Wall-clock time, used to tell file names apart; it can jump when the device clock is set, so it
// is unsuitable for measuring durations.
std::int64_t nowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// the bytes of non-ASCII UTF-8 text become where char is signed.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// ---- views ----

// Main queue. Tags of 0 and below, and tags that name no view, take the key window.
std::shared_ptr<uikit::UIView> resolveTargetView(jshost::Bridge* bridge, std::int64_t viewTag) {
  if (viewTag > 0 && bridge) {
    if (auto view = bridge->viewForTag(viewTag)) return view;
  }
  return uikit::keyWindow();
}

// The item of the first player layer, a layer before its sublayers, whose
// player has one.
std::shared_ptr<AVPlayerItem> playerItemInLayers(const std::shared_ptr<uikit::CALayer>& layer) {
  // A player layer without a player or without a current item does not end the search; its
  // sublayers are still visited.
  if (auto playerLayer = std::dynamic_pointer_cast<avfoundation::AVPlayerLayer>(layer)) {
    if (playerLayer->player()) {
      if (auto item = playerLayer->player()->currentItem()) return item;
    }
  }
  for (const auto& sublayer : layer->sublayers()) {
    if (auto item = playerItemInLayers(sublayer)) return item;
  }
  return nullptr;
}

// Main queue: the view's own layer tree first, then each subview the same way.
std::shared_ptr<AVPlayerItem> findPlayerItem(const uikit::UIView& view) {
  // A null result means no layer below this view plays anything, which makes the caller fall back
  // to rendering the view.
  if (auto item = playerItemInLayers(view.layer())) return item;
  for (const auto& subview : view.subviews()) {
    if (auto item = findPlayerItem(*subview)) return item;
  }
  return nullptr;
}

// Main queue. None for bounds not wider or not taller than a point (NaN
// included), and for a bitmap too large to make.
ImagePtr renderView(const uikit::UIView& view) {
  const uikit::CGRect bounds = view.bounds();
  // Written as a negated comparison because a NaN fails every comparison: "NaN <= 1" would be
  // false and let it through, while "!(NaN > 1)" catches it.
  if (!(bounds.width > 1) || !(bounds.height > 1)) return nullptr;
  const double scale = uikit::UIScreen::mainScale();
  // Counts pixels the way the bitmap is sized. At scale 3, 390 by 844 points give 1170 by 2532, or
  // 2,962,440 pixels, well under the limit of 67,108,864; a width of 100.5 points gives 301
  // pixels, not 301.5.
  const double pixels = std::trunc(bounds.width * scale) * std::trunc(bounds.height * scale);
  if (!std::isfinite(pixels) || pixels > kMaxRenderPixels) return nullptr;
  uikit::UIGraphicsImageRenderer renderer({bounds.width, bounds.height}, {.scale = scale, .opaque = false});
  return renderer.image([&](uikit::UIGraphicsImageRendererContext& context) {
    // The hierarchy is drawn as it currently stands on screen, without waiting for pending
    // updates. If that reports failure, the layer tree is rendered into the same context instead.
    if (!view.drawHierarchy(bounds, false)) view.layer()->render(context.cgContext());
  });
}

// ---- files ----

jshost::Dictionary imageRecord(const URL& file, const std::string& fileName, const uikit::UIImage& image) {
  // The bitmap holds the points times the scale, truncated, in pixels.
  return {{"fileUri", file.absoluteString()},
          {"contentUri", file.absoluteString()},
          {"filename", fileName},
          {"width", image.cgImage()->width},
          {"height", image.cgImage()->height}};
}

// A failure to create the folder is ignored here, because the write that follows then fails and
// reports E_IO with the real cause.
std::optional<URL> snapshotFolder() {
  auto caches = FileManager::defaultManager().urls(foundation::SearchPathDirectory::cachesDirectory,
                                                   foundation::SearchPathDomainMask::userDomainMask);
  if (caches.empty()) return std::nullopt;
  URL folder = caches.front().appendingPathComponent(kSnapshotFolder);
  (void)FileManager::defaultManager().createDirectory(folder, true);
  return folder;
}

// Called once the file is on disk, since the library imports it by URL. When permission or the
// import fails, the promise is rejected but the cached file remains.
void addToPhotoLibrary(const URL& file, jshost::Dictionary record, Promise promise) {
  photos::PHPhotoLibrary::requestAuthorization(
      photos::PHAccessLevel::addOnly,
      [file, record = std::move(record), promise](photos::PHAuthorizationStatus status) {
        // Limited access is accepted alongside full authorization; every other status rejects
        // before the library is touched.
        if (status != photos::PHAuthorizationStatus::authorized && status != photos::PHAuthorizationStatus::limited)
          return promise.reject("E_PERMISSION", "未获得系统相册写入权限");
        // Creation requests are valid only inside a change block, so the request is made there,
        // and the outcome arrives in the completion handler.
        photos::PHPhotoLibrary::shared().performChanges(
            [file] { photos::PHAssetChangeRequest::creationRequestForAssetFromImage(file); },
            [record, promise](bool success, std::optional<foundation::Error> error) {
              if (success) return promise.resolve(record);
              // The system's description is preferred; the fixed text covers a failure that comes
              // without an error or with an empty description.
              std::string message = error && !error->description.empty() ? error->description : "保存到系统相册失败";
              promise.reject("E_GALLERY", std::move(message), std::move(error));
            });
      });
}

// Work queue, then the photo library's queue when saving there.
void persistImage(const uikit::UIImage& image, const std::string& fileName, bool saveToGallery,
                  const Promise& promise) {
  // Each step that fails settles the promise and returns, so exactly one outcome is reported:
  // E_ENCODE for the PNG, E_IO for the folder or the write.
  auto png = image.pngData();
  if (!png) return promise.reject("E_ENCODE", "PNG 编码失败");
  auto folder = snapshotFolder();
  if (!folder) {
    // Builds an error by hand so that a missing caches folder reaches JavaScript in the same shape
    // as a failed write.
    foundation::Error missing{foundation::NSCocoaErrorDomain, foundation::NSFileNoSuchFileError,
                              "The caches folder is not available."};
    return promise.reject("E_IO", missing.description, missing);
  }
  const URL file = folder->appendingPathComponent(fileName);
  // An atomic write puts the finished file in place in one step, so a reader never finds half a
  // PNG under this name.
  auto written = foundation::writeData(*png, file, foundation::DataWriting::atomic);
  if (!written) return promise.reject("E_IO", written.error().description, written.error());
  // Without an extension filter every regular file in the folder counts. This runs after the
  // write, so the new image takes part as one of the newest.
  pruneCacheDirectory(*folder, kMaxSnapshots, std::nullopt);
  jshost::Dictionary record = imageRecord(file, fileName, image);
  if (!saveToGallery) return promise.resolve(std::move(record));
  addToPhotoLibrary(file, std::move(record), promise);
}

// Main queue: the view's bitmap, persisted on the work queue.
void persistViewRender(const uikit::UIView& view, const std::function<std::string()>& fileName, bool saveToGallery,
                       const Promise& promise) {
  auto image = renderView(view);
  if (!image) return promise.reject("E_VIEW", kViewNotReady);
  // The name is computed while the block is being built, still on the main queue. Callers may
  // therefore pass a function that refers to their own local variables, as it is not kept for
  // later.
  workQueue()->async(
      [image, name = fileName(), saveToGallery, promise] { persistImage(*image, name, saveToGallery, promise); });
}

// ---- video frames ----

coreimage::CVPixelBufferRef copyOutputPixelBuffer(AVPlayerItemVideoOutput& output, const AVPlayerItem& item) {
  // Asks first for the frame at the item's own time, then for the one that belongs to the current
  // host time. Invalid or indefinite times are skipped, as they name no frame.
  const CMTime current = item.currentTime();
  if (current.isValid && !current.isIndefinite) {
    if (auto buffer = output.copyPixelBuffer(current)) return buffer;
  }
  const CMTime shown = output.itemTime(avfoundation::CACurrentMediaTime());
  if (shown.isValid && !shown.isIndefinite) return output.copyPixelBuffer(shown);
  return nullptr;
}

// The item's first video output, or a new BGRA one that stays attached.
std::pair<std::shared_ptr<AVPlayerItemVideoOutput>, bool> videoOutputOf(const std::shared_ptr<AVPlayerItem>& item) {
  // The flag in the result tells whether the output was just added. Reusing an existing one keeps
  // repeated captures of the same item from attaching more and more outputs.
  for (const auto& output : item->outputs()) {
    if (auto video = std::dynamic_pointer_cast<AVPlayerItemVideoOutput>(output)) return {video, false};
  }
  auto created = AVPlayerItemVideoOutput::make(avfoundation::kCVPixelFormatType_32BGRA);
  item->addOutput(created);
  return {created, true};
}

// Accepts a null buffer, so callers can pass on a failed copy directly. The image gets scale 1.0,
// which makes its size in points equal to its pixels.
ImagePtr imageOfBuffer(const coreimage::CIContext& context, const coreimage::CVPixelBufferRef& buffer) {
  if (!buffer) return nullptr;
  const coreimage::CIImage image(buffer);
  auto bitmap = context.createCGImage(image, image.extent());
  return bitmap ? std::make_shared<uikit::UIImage>(std::move(bitmap), 1.0) : nullptr;
}

// Only for a numeric duration: a live stream has no frame to ask for.
ImagePtr generatedFrame(const AVPlayerItem& item) {
  if (!item.duration().isNumeric()) return nullptr;
  avfoundation::AVAssetImageGenerator generator(item.asset());
  // Applies the track's rotation, so that a video recorded in portrait does not come out lying on
  // its side.
  generator.appliesPreferredTrackTransform = true;
  // Limits the frame to half a second either side of the current position, 300 units at a
  // timescale of 600. The generator's default tolerance is unlimited and could return a frame far
  // from what the user sees.
  generator.requestedTimeToleranceBefore = CMTime::makeWithSeconds(0.5, 600);
  generator.requestedTimeToleranceAfter = CMTime::makeWithSeconds(0.5, 600);
  auto bitmap = generator.copyCGImage(item.currentTime());
  return bitmap ? std::make_shared<uikit::UIImage>(std::move(bitmap).value(), 1.0) : nullptr;
}

// Everything the work queue needs, gathered on the main queue beforehand so that the view
// hierarchy is not read from another thread.
struct FrameGrab {
  std::shared_ptr<const coreimage::CIContext> context;
  std::shared_ptr<AVPlayerItem> item;
  std::shared_ptr<AVPlayerItemVideoOutput> output;
  bool outputIsNew = false;
  // Copied when the request is handled, so it is the frame closest to the user's tap; null when
  // the output had none yet.
  coreimage::CVPixelBufferRef initialBuffer;
  std::shared_ptr<uikit::UIView> target;  // released on the main queue
  std::string fileName;
  Promise promise;
};

ImagePtr frameFromTries(const FrameGrab& grab) {
  // An output that was already attached is retried only for an item that is ready to play. A new
  // output gets its tries in any case, because it may need a moment before it delivers a frame.
  if (!grab.outputIsNew && grab.item->status() != avfoundation::AVPlayerItemStatus::readyToPlay) return nullptr;
  for (int attempt = 0; attempt < kFrameTries; ++attempt) {
    // Sleeps before each try, the first included, because the immediate copy has already failed by
    // the time this loop starts. This must stay off the main queue.
    std::this_thread::sleep_for(kFrameTryPause);
    if (auto image = imageOfBuffer(*grab.context, copyOutputPixelBuffer(*grab.output, *grab.item))) return image;
  }
  return nullptr;
}

// Work queue: the fallbacks in order; only the final view render rejects.
void captureAVPlayerFrame(FrameGrab grab) {
  // Goes from cheapest to costliest: the buffer already in hand, up to six delayed copies, a frame
  // decoded from the asset, and at last a render of the view.
  ImagePtr image = imageOfBuffer(*grab.context, grab.initialBuffer);
  if (!image) image = frameFromTries(grab);
  if (!image) image = generatedFrame(*grab.item);
  if (image) {
    persistImage(*image, grab.fileName, true, grab.promise);
    // The empty block exists to carry the view to the main queue, where this reference is dropped;
    // otherwise it could be the last one and destroy a UIKit object on the work queue.
    dispatch::mainQueue()->async([view = std::move(grab.target)] {});
    return;
  }
  // Rendering needs the main queue again. The file name chosen at the start is kept, so its time
  // is that of the request and not of the fallback.
  dispatch::mainQueue()->async([view = std::move(grab.target), name = grab.fileName, promise = grab.promise] {
    persistViewRender(
        *view, [&name] { return name; }, true, promise);
  });
}

// ---- thumbnails ----

bool belongsTo(const std::string& host, const std::string& domain) {
  // An unset domain matches nothing. The comparison below needs a dot before the domain, so for
  // "a.test" the host "cdn.a.test" belongs and "ba.test" does not.
  if (domain.empty()) return false;
  return host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
}

std::optional<URL> thumbnailFolder() {
  const FileManager& files = FileManager::defaultManager();
  const auto user = foundation::SearchPathDomainMask::userDomainMask;
  // Application support comes first because the system may purge the caches folder at any time;
  // caches serve as the fallback.
  auto bases = files.urls(foundation::SearchPathDirectory::applicationSupportDirectory, user);
  if (bases.empty()) bases = files.urls(foundation::SearchPathDirectory::cachesDirectory, user);
  if (bases.empty()) return std::nullopt;
  URL folder = bases.front().appendingPathComponent(kThumbnailFolder);
  (void)files.createDirectory(folder, true);
  (void)files.setExcludedFromBackup(folder, true);
  return folder;
}

jshost::Dictionary thumbnailRecord(const URL& file, int width, int height) {
  return {{"uri", file.absoluteString()}, {"width", width}, {"height", height}};
}

// A readable file answers at once and becomes the most recently used.
std::optional<jshost::Dictionary> cachedThumbnail(const URL& file) {
  // A file that exists but cannot be read as an image counts as a miss, so the caller generates
  // the thumbnail again and overwrites it under the same name.
  if (!FileManager::defaultManager().fileExists(file.path())) return std::nullopt;
  auto source = coreimage::CGImageSource::createWithURL(file);
  auto properties = source ? source->copyPropertiesAtIndex(0) : std::nullopt;
  if (!properties || properties->pixelWidth <= 0 || properties->pixelHeight <= 0) return std::nullopt;
  (void)FileManager::defaultManager().setModificationDate(file.path(), std::chrono::system_clock::now());
  return thumbnailRecord(file, properties->pixelWidth, properties->pixelHeight);
}

coreimage::CGImageRef generateThumbnail(const URL& video) {
  auto asset = avfoundation::AVURLAsset::make(
      video, {{avfoundation::AVURLAssetHTTPHeaderFieldsKey, thumbnailRequestHeaders(video)}});
  avfoundation::AVAssetImageGenerator generator(asset);
  generator.appliesPreferredTrackTransform = true;
  // Bounds both sides while keeping the aspect ratio: a 1920 by 1080 video gives 480 by 270, a
  // portrait one 270 by 480.
  generator.maximumSize = {kThumbnailSide, kThumbnailSide};
  // Unlimited tolerance lets the generator take whichever frame is easiest to reach, which spares
  // decoding and, for remote videos, downloading up to an exact time.
  generator.requestedTimeToleranceBefore = CMTime::positiveInfinity();
  generator.requestedTimeToleranceAfter = CMTime::positiveInfinity();
  auto image = generator.copyCGImage(CMTime::zero());
  // A second chance slightly later, at 60 units of 1/600 second, for videos that yield no image at
  // time zero.
  if (!image) image = generator.copyCGImage(CMTime::makeWithSeconds(0.1, 600));
  return image ? std::move(image).value() : nullptr;
}

// Utility queue.
std::optional<jshost::Dictionary> makeThumbnail(const std::string& text, const URL& video) {
  auto folder = thumbnailFolder();
  if (!folder) return std::nullopt;
  // The hash of the trimmed URL text is a valid file name of fixed length whatever the URL
  // contains. URLs that differ in a single character, a query parameter for example, get separate
  // files.
  const URL file = folder->appendingPathComponent(sha256Hex(text) + ".jpg");
  if (auto cached = cachedThumbnail(file)) return cached;
  auto bitmap = generateThumbnail(video);
  if (!bitmap) return std::nullopt;
  auto jpeg = uikit::UIImage(bitmap, 1.0).jpegData(kThumbnailQuality);
  if (!jpeg || !foundation::writeData(*jpeg, file, foundation::DataWriting::atomic)) return std::nullopt;
  // Cache hits refresh the modification date that pruning sorts by, so the thumbnails removed here
  // are those unused for longest, not those created first.
  pruneCacheDirectory(*folder, kMaxThumbnails, "jpg");
  return thumbnailRecord(file, bitmap->width, bitmap->height);
}

}  // namespace

// Deletes the oldest regular files beyond maxFiles and leaves everything alone if the folder
// cannot be listed. The filter must be lower case without a dot, as the entry's extension is
// lowercased before the comparison: "jpg" also covers "A.JPG".
void pruneCacheDirectory(const URL& folder, std::size_t maxFiles, const std::optional<std::string>& extensionFilter) {
  const FileManager& files = FileManager::defaultManager();
  auto listing = files.contentsOfDirectory(folder);
  if (!listing) return;
  struct Candidate {
    URL url;
    std::optional<foundation::Date> modified;
  };
  std::vector<Candidate> candidates;
  for (const URL& entry : listing.value()) {
    if (extensionFilter && lowercased(entry.pathExtension()) != *extensionFilter) continue;
    auto values = files.resourceValues(
        entry, {foundation::URLResourceKey::isRegularFile, foundation::URLResourceKey::contentModificationDate});
    // Directories and entries whose attributes cannot be read are neither counted nor deleted.
    if (!values || !values.value().isRegularFile.value_or(false)) continue;
    candidates.push_back({entry, values.value().contentModificationDate});
  }
  if (candidates.size() <= maxFiles) return;
  // Newest first; a missing date counts as the most distant past.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.modified.value_or(foundation::Date::min()) > b.modified.value_or(foundation::Date::min());
  });
  // The first maxFiles entries stay. With 14 files and a limit of 12, those at positions 12 and 13
  // go; a failed removal is ignored and gets another chance at the next pruning.
  for (std::size_t i = maxFiles; i < candidates.size(); ++i) (void)files.removeItem(candidates[i].url);
}

// Trims the hint, replaces unsuitable characters, then adds the time. The hint " ..a b " with 5
// milliseconds becomes "__a_b_5.png".
std::string snapshotFileName(std::string_view hint, std::int64_t milliseconds) {
  static const auto disallowed = foundation::NSRegularExpression::make("[^A-Za-z0-9._\\-\\u4e00-\\u9fff]");
  std::string name = foundation::trimWhitespaceAndNewlines(hint);
  if (name.empty()) name = "vesk_shot";
  // Slashes are among the characters replaced, so a hint cannot lead out of the snapshot folder.
  // ASCII letters and digits, dot, underscore, hyphen and the Chinese characters in the range are
  // kept.
  name = disallowed.value().stringByReplacingMatches(name, "_");
  // A leading "." would hide the file from pruning, and so from its cap.
  for (char& c : name) {
    if (c != '.') break;
    c = '_';
  }
  return name + "_" + std::to_string(milliseconds) + ".png";
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[commoncrypto::CC_SHA256_DIGEST_LENGTH];
  commoncrypto::CC_SHA256(text.data(), static_cast<commoncrypto::CC_LONG>(text.size()), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    // Each byte gives two digits, the high half first: 0xAF becomes "af". The 32-byte digest
    // therefore yields 64 characters.
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

avfoundation::HTTPHeaderFields thumbnailRequestHeaders(const URL& url) {
  avfoundation::HTTPHeaderFields headers{{"User-Agent", settings::value("thumbnail_user_agent")}};
  const std::string host = lowercased(url.host());
  // Both sides are lowercased because host names ignore case. Hosts outside the two configured
  // domains get the User-Agent but no Referer.
  if (!host.empty() && (belongsTo(host, lowercased(settings::value("service_domain1"))) ||
                        belongsTo(host, lowercased(settings::value("service_domain2")))))
    headers["Referer"] = settings::value("web_origin") + "/";
  return headers;
}

// One Core Image context is shared by all captures, as creating one is costly. Each capture holds
// its own reference, so the context outlives the module if work is still running.
VideoSnapshotModule::VideoSnapshotModule() : ciContext_(std::make_shared<const coreimage::CIContext>()) {}

void VideoSnapshotModule::captureVideoFrame(jshost::ViewTag viewTag, const std::string& filenameHint,
                                            jshost::PromiseResolve resolve, jshost::PromiseReject reject) {
  // Keeps the module alive until the main-queue block has run, even if the host lets go of it in
  // between.
  auto self = std::static_pointer_cast<VideoSnapshotModule>(shared_from_this());
  dispatch::mainQueue()->async([self, tag = viewTag.value, filenameHint, resolve, reject] {
    self->captureFrameOnMain(tag, filenameHint, resolve, reject);
  });
}

void VideoSnapshotModule::captureFrameOnMain(std::int64_t viewTag, const std::string& filenameHint,
                                             jshost::PromiseResolve resolve, jshost::PromiseReject reject) {
  const Promise promise{std::move(resolve), std::move(reject)};
  auto target = resolveTargetView(bridge(), viewTag);
  if (!target) return promise.reject("E_VIEW", kViewNotReady);
  auto item = findPlayerItem(*target);
  if (!item) {
    // Without a player item the view itself is the picture; the name function runs before this
    // call returns, so capturing by reference is fine.
    return persistViewRender(
        *target, [&] { return snapshotFileName(filenameHint, nowMilliseconds()); }, true, promise);
  }
  auto [output, outputIsNew] = videoOutputOf(item);
  // The members are initialized in the order written, so the pixel buffer is copied before the
  // target is moved into the struct.
  FrameGrab grab{ciContext_,
                 item,
                 output,
                 outputIsNew,
                 copyOutputPixelBuffer(*output, *item),
                 std::move(target),
                 snapshotFileName(filenameHint, nowMilliseconds()),
                 promise};
  workQueue()->async([grab = std::move(grab)]() mutable { captureAVPlayerFrame(std::move(grab)); });
}

void VideoSnapshotModule::captureViewBitmap(jshost::ViewTag viewTag, const std::string& filenameHint,
                                            bool saveToGallery, jshost::PromiseResolve resolve,
                                            jshost::PromiseReject reject) {
  auto self = std::static_pointer_cast<VideoSnapshotModule>(shared_from_this());
  dispatch::mainQueue()->async([self, tag = viewTag.value, filenameHint, saveToGallery, resolve, reject] {
    self->captureByTag(tag, filenameHint, saveToGallery, resolve, reject);
  });
}

// Renders the view without looking for a player, and leaves it to the caller whether the image
// also goes to the photo library.
void VideoSnapshotModule::captureByTag(std::int64_t viewTag, const std::string& filenameHint, bool saveToGallery,
                                       jshost::PromiseResolve resolve, jshost::PromiseReject reject) {
  const Promise promise{std::move(resolve), std::move(reject)};
  auto target = resolveTargetView(bridge(), viewTag);
  if (!target) return promise.reject("E_VIEW", kViewNotReady);
  persistViewRender(
      *target, [&] { return snapshotFileName(filenameHint, nowMilliseconds()); }, saveToGallery, promise);
}

// The reject callback is left unnamed because failures resolve with null: an empty or unparsable
// URL, a missing folder, no frame or a failed write. JavaScript has to check for null instead of
// catching an error.
void VideoSnapshotModule::extractVideoThumbnail(const std::string& videoUrl, jshost::PromiseResolve resolve,
                                                jshost::PromiseReject) {
  std::string text = foundation::trimWhitespaceAndNewlines(videoUrl);
  auto url = text.empty() ? std::nullopt : URL::parse(text);
  if (!url) return resolve(nullptr);
  // Utility priority lets network loading and decoding of thumbnails yield to captures, which run
  // at the higher user-initiated priority.
  dispatch::globalQueue(dispatch::QoS::utility)->async([text = std::move(text), video = *url, resolve] {
    auto record = makeThumbnail(text, video);
    resolve(record ? jshost::Value(std::move(*record)) : jshost::Value(nullptr));
  });
}

namespace {

// Each selector has one colon per parameter of its method, callbacks included: four, five and
// three here. A changed signature needs its selector changed too.
const jshost::Binder kVideoSnapshotBinding{{
    .className = "VideoSnapshotModule",
    .create = [] { return std::make_shared<VideoSnapshotModule>(); },
    .methods =
        {
            jshost::method("captureVideoFrame:filenameHint:resolver:rejecter:",
                           &VideoSnapshotModule::captureVideoFrame),
            jshost::method("captureViewBitmap:filenameHint:saveToGallery:resolver:rejecter:",
                           &VideoSnapshotModule::captureViewBitmap),
            jshost::method("extractVideoThumbnail:resolver:rejecter:", &VideoSnapshotModule::extractVideoThumbnail),
        },
}};

}  // namespace
}  // namespace vesk::media
