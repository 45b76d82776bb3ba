#include "avfoundation/AVAssetExportSession.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "avfoundation/AVFoundationStandIn.h"
#include "avfoundation/internal/ExportJob.h"

namespace avfoundation {
namespace {

using Status = AVAssetExportSessionStatus;

// Sessions whose export runs, and the controls over them.
struct Exports {
  std::mutex mutex;
  std::condition_variable released;
  // Weak, so that this list does not keep a finished session alive; expired entries are swept when
  // the next export starts.
  std::vector<std::weak_ptr<AVAssetExportSession>> running;
  int refusals = 0;
  bool holdCompletions = false;
  int held = 0;
};

Exports& exports() {
  static auto* instance = new Exports();
  return *instance;
}

bool refusedByControl() {
  std::lock_guard lock(exports().mutex);
  if (exports().refusals <= 0) return false;
  // One make call uses up one refusal, so a count of 2 fails two calls and lets the third through.
  --exports().refusals;
  return true;
}

void waitWhileHeld() {
  std::unique_lock lock(exports().mutex);
  ++exports().held;
  // The flag is checked before waiting, so with no hold set the thread passes straight through.
  // While it waits, held tells a caller that an export has finished but not yet reported.
  exports().released.wait(lock, [] { return !exports().holdCompletions; });
  --exports().held;
}

bool hasTrack(const std::vector<AVAssetTrack>& tracks, AVMediaType type) {
  return std::any_of(tracks.begin(), tracks.end(), [type](const AVAssetTrack& t) { return t.mediaType == type; });
}

std::optional<internal::Preset> presetNamed(const std::string& name) {
  if (name == AVAssetExportPresetPassthrough) return internal::Preset::passthrough;
  if (name == AVAssetExportPresetHighestQuality) return internal::Preset::highestQuality;
  if (name == AVAssetExportPresetAppleM4A) return internal::Preset::appleM4A;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> AVAssetExportSession::exportPresets(const std::shared_ptr<AVURLAsset>& asset) {
  if (!asset || asset->loadError()) return {};
  auto tracks = asset->tracks();
  std::vector<std::string> presets;
  bool anyTrack = !tracks.empty();
  bool allFit = std::all_of(tracks.begin(), tracks.end(), [](const AVAssetTrack& t) { return t.fitsMPEG4; });
  // all_of is true for an empty list, so without the anyTrack test an asset with no tracks would
  // be offered passthrough.
  if (anyTrack && allFit) presets.emplace_back(AVAssetExportPresetPassthrough);
  if (anyTrack) presets.emplace_back(AVAssetExportPresetHighestQuality);
  if (hasTrack(tracks, AVMediaType::audio)) presets.emplace_back(AVAssetExportPresetAppleM4A);
  return presets;
}

std::shared_ptr<AVAssetExportSession> AVAssetExportSession::make(std::shared_ptr<AVURLAsset> asset,
                                                                 const std::string& presetName) {
  // refusedByControl comes last because it uses up a refusal: a null asset or an unknown preset
  // must not spend one.
  if (!asset || !presetNamed(presetName) || refusedByControl()) return nullptr;
  if (!asset->isRemote()) {
    // Opening here is fine for a file; a remote asset may stall, and this
    // runs on a module's method queue.
    auto presets = exportPresets(asset);
    if (std::find(presets.begin(), presets.end(), presetName) == presets.end()) return nullptr;
  }
  return std::make_shared<AVAssetExportSession>(std::move(asset), presetName);
}

AVAssetExportSession::AVAssetExportSession(std::shared_ptr<AVURLAsset> asset, std::string preset)
    : asset_(std::move(asset)), preset_(std::move(preset)), control_(std::make_unique<internal::ExportControl>()) {}

AVAssetExportSession::~AVAssetExportSession() = default;

std::optional<foundation::URL> AVAssetExportSession::outputURL() const {
  std::lock_guard lock(mutex_);
  return outputURL_;
}

void AVAssetExportSession::setOutputURL(foundation::URL url) {
  std::lock_guard lock(mutex_);
  outputURL_ = std::move(url);
}

std::string AVAssetExportSession::outputFileType() const {
  std::lock_guard lock(mutex_);
  return fileType_;
}

void AVAssetExportSession::setOutputFileType(std::string type) {
  std::lock_guard lock(mutex_);
  fileType_ = std::move(type);
}

bool AVAssetExportSession::shouldOptimizeForNetworkUse() const {
  std::lock_guard lock(mutex_);
  return optimize_;
}

void AVAssetExportSession::setShouldOptimizeForNetworkUse(bool optimize) {
  std::lock_guard lock(mutex_);
  optimize_ = optimize;
}

std::optional<CMTimeRange> AVAssetExportSession::timeRange() const {
  std::lock_guard lock(mutex_);
  return range_;
}

void AVAssetExportSession::setTimeRange(CMTimeRange range) {
  std::lock_guard lock(mutex_);
  range_ = range;
}

AVAssetExportSessionStatus AVAssetExportSession::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<foundation::Error> AVAssetExportSession::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

float AVAssetExportSession::progress() const { return control_->progress.load(); }

void AVAssetExportSession::exportAsynchronously(std::function<void()> completion) {
  {
    std::lock_guard lock(mutex_);
    // A second call is dropped whole: its completion is not called either.
    if (started_) return;
    started_ = true;
    status_ = Status::exporting;
  }
  {
    std::lock_guard lock(exports().mutex);
    auto& running = exports().running;
    running.erase(std::remove_if(running.begin(), running.end(), [](const auto& w) { return w.expired(); }),
                  running.end());
    // Listed before the thread starts, so cancelRunningExports can already find it.
    running.push_back(weak_from_this());
  }
  // The thread holds a strong reference, so the session lives until its completion returns even if
  // the caller lets go of it. shared_from_this needs a session owned by a shared_ptr, as make
  // provides.
  std::thread([self = shared_from_this(), completion = std::move(completion)]() mutable {
    self->run(std::move(completion));
  }).detach();
}

void AVAssetExportSession::run(std::function<void()> completion) {
  internal::ExportJob job;
  foundation::Result<void> result;
  {
    std::lock_guard lock(mutex_);
    job.url = asset_->url().absoluteString();
    job.headers = asset_->httpHeaders();
    // The dereference relies on make having turned away names that presetNamed does not know.
    job.preset = *presetNamed(preset_);
    job.appleM4A = fileType_ == AVFileTypeAppleM4A;
    job.faststart = optimize_;
    // An invalid range is left out of the job rather than failing it.
    if (range_ && range_->isValid()) {
      job.hasRange = true;
      job.rangeStart = range_->start.seconds();
      job.rangeDuration = range_->duration.seconds();
    }
    if (!outputURL_ || !outputURL_->isFileURL())
      result = internal::avFoundationError(-11800, "no file output URL");
    else if (fileType_ != AVFileTypeMPEG4 && fileType_ != AVFileTypeAppleM4A)
      result = internal::avFoundationError(-11800, "unsupported output file type");
    else
      job.outputPath = outputURL_->path();
  }
  // mutex_ is free here, so status and error can be read during a long export. A job that failed
  // the checks above is not started.
  if (result) result = internal::runExport(job, *control_);
  {
    std::lock_guard lock(mutex_);
    // Cancellation is tested first, so an export cancelled just as it finished writing still ends
    // as cancelled.
    if (control_->isCancelled()) {
      status_ = Status::cancelled;
      error_ = internal::avFoundationError(-11800, "cancelled");
    } else if (result) {
      status_ = Status::completed;
    } else {
      status_ = Status::failed;
      error_ = result.error();
    }
  }
  // The outcome is stored before the hold, so a held session already reports its final status.
  waitWhileHeld();
  if (completion) completion();
}

void AVAssetExportSession::cancelExport() {
  std::lock_guard gate(control_->gate);
  // Only the flag changes here; status stays exporting until run has seen it.
  control_->cancelled->store(true);
}

namespace standin {

void refuseNextExportSessions(int count) {
  std::lock_guard lock(exports().mutex);
  exports().refusals = std::max(count, 0);
}

void holdExportCompletions(bool hold) {
  {
    std::lock_guard lock(exports().mutex);
    exports().holdCompletions = hold;
  }
  exports().released.notify_all();
}

int heldExportCompletions() {
  std::lock_guard lock(exports().mutex);
  return exports().held;
}

void cancelRunningExports() {
  // Strong references are gathered first and used after the lock is released, so no session is
  // cancelled or destroyed while the list's mutex is held.
  std::vector<std::shared_ptr<AVAssetExportSession>> sessions;
  {
    std::lock_guard lock(exports().mutex);
    for (auto& weak : exports().running)
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
  }
  for (auto& session : sessions)
    if (session->status() == AVAssetExportSessionStatus::exporting) session->cancelExport();
}

}  // namespace standin
}  // namespace avfoundation
