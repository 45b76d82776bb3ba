/*
 * Cuts a time range out of a video into an MP4 in a folder under the caches. trimMp4 checks the
 * request, picks the preset and the clip's name, and starts an export to a hidden partial file;
 * Trim::finish then moves that file into place and answers the promise. Names built from the clock
 * are reserved in BlankClipNames from the choice until the move is over, so the reservation must
 * be released on each way out of finish.
 */
#include "media/MediaTrimModule.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "avfoundation/AVAssetExportSession.h"
#include "foundation/FileManager.h"
#include "foundation/Text.h"
#include "foundation/UUID.h"
#include "jshost/Registry.h"
#include "media/MediaSupport.h"
#include "media/SafeFileNames.h"

namespace vesk::media {
namespace {

using avfoundation::AVAssetExportSession;
using avfoundation::AVAssetExportSessionStatus;
using avfoundation::CMTime;
using foundation::FileManager;
using foundation::URL;

constexpr const char* kInvalidSource = "源视频路径无效";
constexpr const char* kInvalidRange = "切片起止时间无效";
constexpr const char* kNoExporter = "无法初始化视频切片导出器";
constexpr const char* kCancelled = "切片导出已取消";
constexpr const char* kExportFailed = "切片导出失败";

constexpr const char* kTrimsFolder = "vesk_trims";
// The limit itself is refused: from a start of 0, an end of 200 fails and 201 passes.
constexpr double kShortestClipMs = 200;
// Units per second for the range's times: 1.5 s becomes 900 units.
constexpr std::int32_t kTimescale = 600;

std::int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The clip names without a display name that are being written, so that two
// trims in one second never share a file. The trimmer's one piece of state,
// shared by every instance because the folder is.
class BlankClipNames {
 public:
  static BlankClipNames& shared() {
    // Never deleted, so an export that finishes while the program is exiting still finds it.
    static auto* instance = new BlankClipNames();
    return *instance;
  }

  void setClock(std::function<std::int64_t()> clock) {
    std::lock_guard guard(mutex_);
    // An empty function brings the system clock back, so reserve can call clock_ without a test.
    clock_ = clock ? std::move(clock) : systemSeconds;
  }

  // The first of vesk_clip_<s>.mp4, vesk_clip_<s>_1.mp4, ... that neither
  // exists in `folder` nor is being written.
  std::string reserve(const URL& folder) {
    // One lock covers both the test and the insert; otherwise two trims could pick the same free
    // name. The clock is called under it too, so it must not call back into this class.
    std::lock_guard guard(mutex_);
    const std::string stem = "vesk_clip_" + std::to_string(clock_());
    for (int suffix = 0;; ++suffix) {
      std::string name = stem + (suffix == 0 ? "" : "_" + std::to_string(suffix)) + ".mp4";
      // The set is needed beside the disk test because a clip being exported exists only under its
      // partial name. If the clock says 100, a second trim begun meanwhile gets
      // vesk_clip_100_1.mp4.
      if (writing_.count(name) == 0 &&
          !FileManager::defaultManager().fileExists(folder.appendingPathComponent(name).path())) {
        writing_.insert(name);
        return name;
      }
    }
  }

  void release(const std::string& name) {
    std::lock_guard guard(mutex_);
    writing_.erase(name);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> writing_;
  std::function<std::int64_t()> clock_ = systemSeconds;
};

// Blank text is no source. Text without one of the three prefixes is taken as a file path, not
// refused.
std::optional<URL> resolveSourceURL(const std::string& sourceUri) {
  const std::string text = foundation::trimWhitespaceAndNewlines(sourceUri);
  if (text.empty()) return std::nullopt;
  if (text.starts_with("file://") || text.starts_with("http://") || text.starts_with("https://"))
    return URL::parse(text);
  return URL::fileURL(text);
}

bool endsWithMp4(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".mp4";
}

// The clip's file name from a display name that is not blank.
std::string sanitizeFileName(const std::string& trimmedName) {
  // The ending is tested after the replacement, on the name that will be used. An ending of ".MP4"
  // is kept; with any other, ".mp4" is added and nothing is cut off.
  std::string name = replacingUnsafeNameCharacters(trimmedName);
  return endsWithMp4(name) ? name : name + ".mp4";
}

// Passthrough copies the media without encoding it again, so it is preferred where the asset
// allows it; the other preset re-encodes.
std::string presetFor(const std::shared_ptr<avfoundation::AVURLAsset>& asset) {
  auto presets = AVAssetExportSession::exportPresets(asset);
  bool passthrough =
      std::find(presets.begin(), presets.end(), avfoundation::AVAssetExportPresetPassthrough) != presets.end();
  return passthrough ? avfoundation::AVAssetExportPresetPassthrough : avfoundation::AVAssetExportPresetHighestQuality;
}

// One trim from its export to its answer. The clip is written under a name
// of its own and renamed over the clip's name only once complete, so a
// failure keeps an older clip and a clip may be cut from itself.
struct Trim {
  URL partial;
  URL clip;
  std::string fileName;
  // Set only when the display name was blank; a name given by the caller is not reserved.
  std::optional<std::string> reservedName;
  std::int64_t durationMs = 0;
  jshost::PromiseResolve resolve;
  jshost::PromiseReject reject;

  // The order matters: the clip is placed before its partial file is removed, and the reservation
  // is released only after that, when the file on disk already guards the name. After a successful
  // move the removal finds nothing, and its result is ignored.
  void finish(const AVAssetExportSession& session) const {
    const auto status = session.status();
    std::optional<foundation::Error> misplaced;
    if (status == AVAssetExportSessionStatus::completed) misplaced = placeClip();
    (void)FileManager::defaultManager().removeItem(partial);
    if (reservedName) BlankClipNames::shared().release(*reservedName);

    if (status == AVAssetExportSessionStatus::cancelled) return reject("E_CANCELLED", kCancelled, session.error());
    if (status != AVAssetExportSessionStatus::completed) {
      auto error = session.error();
      return reject("E_EXPORT", error ? error->description : kExportFailed, error);
    }
    if (misplaced) return reject("E_EXPORT", misplaced->description, misplaced);
    resolve(jshost::Dictionary{{"cacheUri", clip.absoluteString()},
                               {"publicUri", clip.absoluteString()},
                               {"fileName", fileName},
                               {"durationMs", durationMs},
                               {"sizeBytes", fileSizeAt(clip)}});
  }

  // Moves the written clip to its name, replacing an older clip; the error
  // when that fails.
  std::optional<foundation::Error> placeClip() const {
    const FileManager& files = FileManager::defaultManager();
    // The plain move is tried first, and its "file exists" error, not an earlier look at the disk,
    // leads to the replacement. Other errors are returned as they are.
    auto moved = files.moveItem(partial, clip);
    if (moved) return std::nullopt;
    if (moved.error().code != foundation::NSFileWriteFileExistsError) return moved.error();
    auto replaced = files.replaceItemAt(clip, partial);
    if (replaced) return std::nullopt;
    return replaced.error();
  }
};

}  // namespace

// The clock is shared, so setting it affects the trims of every instance.
void MediaTrimModule::setSecondsClock(std::function<std::int64_t()> clock) {
  BlankClipNames::shared().setClock(std::move(clock));
}

void MediaTrimModule::trimMp4(const std::string& sourceUri, double startMs, double endMs,
                              const std::string& displayName, jshost::PromiseResolve resolve,
                              jshost::PromiseReject reject) {
  auto source = resolveSourceURL(sourceUri);
  if (!source) return reject("E_PARAM", kInvalidSource);
  // A negative start counts as 0, and so does NaN, because it fails the comparison.
  const double start = startMs >= 0 ? startMs : 0;
  // NaN fails the comparison; an infinite or huge length has no 64-bit value.
  auto durationMs = jshost::truncatedInteger(endMs - start);
  if (!(endMs > start + kShortestClipMs) || !durationMs) return reject("E_PARAM", kInvalidRange);

  auto asset = avfoundation::AVURLAsset::make(*source);
  auto session = AVAssetExportSession::make(asset, presetFor(asset));
  if (!session) return reject("E_EXPORT", kNoExporter);
  auto caches = cachesFolder();
  if (!caches) return reject("E_EXPORT", kExportFailed);
  const URL folder = caches->appendingPathComponent(kTrimsFolder);
  (void)FileManager::defaultManager().createDirectory(folder, true);

  const std::string trimmedName = foundation::trimWhitespaceAndNewlines(displayName);
  std::optional<std::string> reserved;
  // Reserved only after the last early rejection, because nothing but Trim::finish gives the name
  // back.
  if (trimmedName.empty()) reserved = BlankClipNames::shared().reserve(folder);
  const std::string fileName = reserved ? *reserved : sanitizeFileName(trimmedName);
  auto trim = std::make_shared<Trim>(Trim{
      folder.appendingPathComponent("." + foundation::uuidString() + ".partial.mp4"),
      folder.appendingPathComponent(fileName), fileName, reserved, *durationMs, std::move(resolve), std::move(reject)});

  session->setOutputURL(trim->partial);
  session->setOutputFileType(avfoundation::AVFileTypeMPEG4);
  session->setShouldOptimizeForNetworkUse(true);
  // The second value is a length, not an end: a trim from 1500 to 4000 ms starts at 1.5 s and
  // lasts 2.5 s.
  session->setTimeRange(avfoundation::CMTimeRange::make(CMTime::makeWithSeconds(start / 1000, kTimescale),
                                                        CMTime::makeWithSeconds((endMs - start) / 1000, kTimescale)));
  // The handler holds the session, which nothing else here keeps alive, and the trim, but not the
  // module, so the promise is answered even after the module is gone.
  session->exportAsynchronously([session, trim] { trim->finish(*session); });
}

namespace {

// Selector labels and C++ parameters correspond by position: four arguments, then the resolver and
// the rejecter.
const jshost::Binder kMediaTrimBinding{{
    .className = "MediaTrimModule",
    .create = [] { return std::make_shared<MediaTrimModule>(); },
    .methods = {jshost::method("trimMp4:startMs:endMs:displayName:resolver:rejecter:", &MediaTrimModule::trimMp4)},
}};

}  // namespace
}  // namespace vesk::media
