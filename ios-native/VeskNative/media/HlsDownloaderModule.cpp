/*
 * Runs HLS exports and answers each one's promise when its export ends. downloadToMp4 checks the
 * request and builds a Download, start makes its session the current one for the task id and sets
 * off the timer and the export, and the export's completion goes through complete to finish. The
 * map of active sessions decides whether a finished export still owns its id and its file; the set
 * of cancelled ids records a stop that the session's own status may not show. Timer, completion
 * and JavaScript calls may overlap, so module state is read and changed under lock_, and each
 * download's events under its gate.
 */
#include "media/HlsDownloaderModule.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "VeskPaths.h"
#include "dispatch/Dispatch.h"
#include "foundation/FileManager.h"
#include "foundation/Text.h"
#include "jshost/Registry.h"
#include "media/MediaSupport.h"

namespace vesk::media {
namespace {

using avfoundation::AVAssetExportSession;
using avfoundation::AVAssetExportSessionStatus;
using foundation::FileManager;
using foundation::URL;
using jshost::Dictionary;

constexpr const char* kProgressEvent = "HlsDownloadProgress";
constexpr const char* kInvalidUrl = "无效的 HLS 链接";
constexpr const char* kNoExporter = "无法初始化 HLS 导出器";
constexpr const char* kModuleGone = "模块已销毁";
constexpr const char* kCancelled = "下载已取消";
constexpr const char* kExportFailed = "HLS 下载导出失败";

constexpr auto kFirstTick = std::chrono::milliseconds(400);
constexpr auto kTickInterval = std::chrono::milliseconds(500);

// The id stays as given; only its file name loses what would leave Caches.
std::string defaultFileName(const std::string& taskId) {
  // The id "a/b" gives "hls_a_b.mp4". A slash would add a folder to the path, and a NUL would end
  // it early in C file calls.
  std::string name = taskId;
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\0', '_');
  return "hls_" + name + ".mp4";
}

// The parameter is unsigned char because tolower is undefined for negative values, which the bytes
// of UTF-8 text can be as plain char.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::optional<URL> requestedOutput(const std::string& outputUri, const std::string& taskId) {
  const std::string text = foundation::trimWhitespaceAndNewlines(outputUri);
  if (text.starts_with("file://")) {
    if (auto url = URL::parse(text)) return url;
  }
  if (!text.empty()) return URL::fileURL(text);
  auto caches = cachesFolder();
  if (!caches) return std::nullopt;
  return caches->appendingPathComponent(defaultFileName(taskId));
}

// None when the output would lie outside the container, which the phone's
// sandbox refuses.
std::optional<URL> resolveOutputURL(const std::string& outputUri, const std::string& taskId) {
  auto url = requestedOutput(outputUri, taskId);
  if (!url) return std::nullopt;
  // "clip.mov" and "clip" both become "clip.mp4", while "clip.MP4" stays as it is. This comes
  // before the container test, so the test sees the final path.
  if (lowercased(url->pathExtension()) != "mp4") url = url->deletingPathExtension().appendingPathExtension("mp4");
  if (!url->isFileURL() || !paths::isInside(url->path(), foundation::NSHomeDirectory())) return std::nullopt;
  (void)FileManager::defaultManager().createDirectory(url->deletingLastPathComponent(), true);
  return url;
}

// A file or a link only: a folder at the output is left whole.
void removeOutputFile(const URL& url) {
  // What is at the path is looked at first, because removing a folder would take its contents
  // along. A missing item needs no work.
  const FileManager& files = FileManager::defaultManager();
  auto attributes = files.attributesOfItem(url.path());
  if (!attributes) return;
  auto type = attributes.value().type;
  if (type == foundation::FileType::regular || type == foundation::FileType::symbolicLink) (void)files.removeItem(url);
}

}  // namespace

// What a progress tick holds: the session weakly, and the gate that lets the
// completion wait for a running tick, so that no event follows the last one.
struct HlsDownloaderModule::Ticks {
  std::string taskId;
  URL output;
  std::weak_ptr<AVAssetExportSession> session;
  std::mutex gate;
  // Set under the gate by complete; a tick that gets the gate later sees it and sends nothing.
  bool ended = false;
};

// Kept alive by the export's completion handler until the promise is answered. The timer's handler
// holds only `ticks`: holding the Download, which owns the timer, would make a cycle.
struct HlsDownloaderModule::Download {
  std::shared_ptr<Ticks> ticks;
  SessionPtr session;
  std::shared_ptr<dispatch::Timer> timer;
  jshost::PromiseResolve resolve;
  jshost::PromiseReject reject;

  const std::string& taskId() const { return ticks->taskId; }
  const URL& output() const { return ticks->output; }
};

std::vector<std::string> HlsDownloaderModule::supportedEvents() const { return {kProgressEvent}; }

void HlsDownloaderModule::startObserving() {
  std::lock_guard guard(lock_);
  hasListeners_ = true;
}

void HlsDownloaderModule::stopObserving() {
  std::lock_guard guard(lock_);
  hasListeners_ = false;
}

bool HlsDownloaderModule::listening() {
  std::lock_guard guard(lock_);
  return hasListeners_;
}

Dictionary HlsDownloaderModule::progressBody(const std::string& taskId, std::int64_t sizeBytes, float progress) {
  const double fraction = progress;
  // 500 bytes at a fraction of 0.25 give a total of 2000. At 1.0 the total equals the size, so the
  // last event agrees with itself.
  const std::int64_t totalBytes = fraction > 0.01 ? static_cast<std::int64_t>(sizeBytes / fraction) : 0;
  return {{"id", taskId},
          {"downloadedBytes", sizeBytes},
          {"totalBytes", totalBytes},
          {"progress", std::clamp(fraction, 0.0, 1.0)}};
}

// Every refusal happens before start, so a bad request does not disturb a download already running
// under the same id.
void HlsDownloaderModule::downloadToMp4(const std::string& taskId, const std::string& m3u8Url,
                                        const std::string& outputUri, const Dictionary& headers,
                                        jshost::PromiseResolve resolve, jshost::PromiseReject reject) {
  auto url = URL::parse(foundation::trimWhitespaceAndNewlines(m3u8Url));
  if (!url) return reject("E_PARAM", kInvalidUrl);
  auto asset = avfoundation::AVURLAsset::make(*url, assetOptionsWithHeaders(headers));
  auto session = AVAssetExportSession::make(asset, avfoundation::AVAssetExportPresetHighestQuality);
  if (!session) return reject("E_EXPORT", kNoExporter);
  auto output = resolveOutputURL(outputUri, taskId);
  if (!output) return reject("E_HLS", kExportFailed);

  // Ticks holds a mutex and so cannot be moved into make_shared the way Download is below. It
  // takes its weak reference here, before `session` is moved on.
  std::shared_ptr<Ticks> ticks(new Ticks{taskId, *output, session});
  start(std::make_shared<Download>(
      Download{std::move(ticks), std::move(session), nullptr, std::move(resolve), std::move(reject)}));
}

void HlsDownloaderModule::start(const std::shared_ptr<Download>& download) {
  SessionPtr previous;
  {
    std::lock_guard guard(lock_);
    // The new session takes the id before the old one is cancelled, so the old export's finish
    // finds itself replaced and leaves the shared file alone. For a new id the map creates an
    // empty entry, and `previous` is null.
    previous = std::exchange(activeSessions_[download->taskId()], download->session);
    // A mark left by a stop of the previous download would otherwise make finish report this one
    // as cancelled.
    cancelledTasks_.erase(download->taskId());
  }
  // Once cancelled, the previous export no longer writes the path we share.
  if (previous) previous->cancelExport();
  // An export session does not write over an existing file, so an older one has to go first.
  removeOutputFile(download->output());

  AVAssetExportSession& session = *download->session;
  session.setOutputURL(download->output());
  session.setOutputFileType(avfoundation::AVFileTypeMPEG4);
  session.setShouldOptimizeForNetworkUse(true);

  download->timer = dispatch::Timer::make(dispatch::globalQueue(dispatch::QoS::utility), kFirstTick, kTickInterval,
                                          [module = weakSelf(this), ticks = download->ticks] {
                                            if (auto self = module.lock()) self->tick(*ticks);
                                          });
  // The timer is in place before the export starts, because complete uses it without a null test.
  download->timer->start();
  session.exportAsynchronously([module = weakSelf(this), download] { complete(module, *download); });
}

// Holds the gate until the event is sent, which is what complete waits for. The locks nest one
// way, gate first and then lock_ inside listening; taking them in the other order elsewhere could
// deadlock.
void HlsDownloaderModule::tick(Ticks& ticks) {
  std::lock_guard gate(ticks.gate);
  auto session = ticks.session.lock();
  if (ticks.ended || !session) return;
  const float progress = session->progress();
  const std::int64_t size = fileSizeAt(ticks.output);
  if (!listening()) return;
  sendEvent(kProgressEvent, progressBody(ticks.taskId, size, progress));
}

// Static, since the module may be gone when the export ends. In that case the file is removed and
// the promise rejected even if the export succeeded, so the caller still gets an answer.
void HlsDownloaderModule::complete(const std::weak_ptr<HlsDownloaderModule>& module, const Download& download) {
  download.timer->cancel();
  {
    // A tick that already runs ends before this goes on.
    std::lock_guard gate(download.ticks->gate);
    download.ticks->ended = true;
  }
  auto self = module.lock();
  if (!self) {
    removeOutputFile(download.output());
    return download.reject("E_CANCELLED", kModuleGone);
  }
  self->finish(download);
}

// Settles the promise once the timer has been silenced. If download B has replaced A under one id,
// the map holds B's session: A is then not current, leaves entry, mark and file to B, and rejects
// as cancelled.
void HlsDownloaderModule::finish(const Download& download) {
  bool current = false;
  bool stopped = false;
  bool listeners = false;
  {
    std::lock_guard guard(lock_);
    auto found = activeSessions_.find(download.taskId());
    current = found != activeSessions_.end() && found->second == download.session;
    if (current) {
      activeSessions_.erase(found);
      stopped = cancelledTasks_.erase(download.taskId()) > 0;
    }
    listeners = hasListeners_;
  }
  const AVAssetExportSession& session = *download.session;
  const auto status = session.status();
  // The mark wins over the status: an export that completed just as it was being cancelled still
  // counts as cancelled, and its file is removed.
  if (stopped || status == AVAssetExportSessionStatus::cancelled) {
    if (current) removeOutputFile(download.output());
    return download.reject("E_CANCELLED", kCancelled, session.error());
  }
  // Replaced by a newer download of the id, whose file this may be.
  if (!current) return download.reject("E_CANCELLED", kCancelled, session.error());
  if (status == AVAssetExportSessionStatus::completed) {
    const std::int64_t size = fileSizeAt(download.output());
    // The closing event goes out before the promise resolves, and outside lock_, like the other
    // events.
    if (listeners) sendEvent(kProgressEvent, progressBody(download.taskId(), size, 1.0f));
    return download.resolve(
        Dictionary{{"uri", download.output().absoluteString()}, {"ext", ".mp4"}, {"sizeBytes", size}});
  }
  removeOutputFile(download.output());
  auto error = session.error();
  download.reject("E_HLS", error ? error->description : kExportFailed, error);
}

// Only marks and cancels; the promise is rejected later, when the export's completion reaches
// finish. An id with no running download is ignored.
void HlsDownloaderModule::cancelDownload(const std::string& taskId) {
  SessionPtr session;
  {
    std::lock_guard guard(lock_);
    auto found = activeSessions_.find(taskId);
    // Only a running download is marked, so the set stays bounded.
    if (found == activeSessions_.end()) return;
    cancelledTasks_.insert(taskId);
    session = found->second;
  }
  // The local shared pointer keeps the session alive here, even if finish erases the map entry
  // once the lock is released.
  session->cancelExport();
}

// A paused download loses its partial file in finish, so going on means a new downloadToMp4 from
// the start.
void HlsDownloaderModule::pauseDownload(const std::string& taskId) { cancelDownload(taskId); }

void HlsDownloaderModule::cleanupTask(const std::string& taskId) { cancelDownload(taskId); }

namespace {

// The labels of each selector stand in the order of the C++ parameters, so the two have to change
// together.
const jshost::Binder kHlsDownloaderBinding{{
    .className = "HlsDownloaderModule",
    .create = [] { return std::make_shared<HlsDownloaderModule>(); },
    .methods =
        {
            jshost::method("downloadToMp4:m3u8Url:outputUri:headers:resolver:rejecter:",
                           &HlsDownloaderModule::downloadToMp4),
            jshost::method("cancelDownload:", &HlsDownloaderModule::cancelDownload),
            jshost::method("pauseDownload:", &HlsDownloaderModule::pauseDownload),
            jshost::method("cleanupTask:", &HlsDownloaderModule::cleanupTask),
        },
}};

}  // namespace
}  // namespace vesk::media
