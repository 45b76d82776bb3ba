/*
 * Records one live audio stream at a time to a raw file and turns it into a final clip when the
 * stream ends or a stop is asked for. startRecording() opens file and stream, and the session's
 * callbacks pass each chunk through the demuxer into the file. A stream that fails or ends too
 * early leads to a request for a new address, with which updateStreamUrl() continues the same
 * recording. Both endings meet in finalizeRecording() and leave through finishRecording(), which
 * returns the module to idle. lock_ guards the shared state and is released before events,
 * promises and cancellations.
 */
#include "media/OnMicRecorderModule.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include "VeskSettings.h"
#include "avfoundation/AVAssetExportSession.h"
#include "avfoundation/AVAudioSession.h"
#include "avfoundation/AVURLAsset.h"
#include "foundation/DateFormatter.h"
#include "foundation/FileManager.h"
#include "foundation/Text.h"
#include "foundation/URLSessionConfiguration.h"
#include "foundation/UUID.h"
#include "jshost/Registry.h"

namespace vesk::media {
namespace {

using foundation::FileManager;
using foundation::URL;
using jshost::Array;
using jshost::Dictionary;
using jshost::Value;

constexpr const char* kStateEvent = "OnMicRecord:state";
constexpr const char* kNeedRefreshEvent = "OnMicRecord:needRefreshUrl";
constexpr const char* kFinishedEvent = "OnMicRecord:finished";
constexpr const char* kErrorEvent = "OnMicRecord:error";
constexpr const char* kNoUrlMessage = "缺少有效的上麦音频流地址";
constexpr const char* kBusyMessage = "已有正在进行的上麦录制";
constexpr std::int64_t kStateThrottleMs = 599;  // unforced events this close to the last are skipped
// A stream that ends cleanly with no more than this many bytes recorded is not taken as finished:
// didComplete() asks for a new URL instead. The count covers the whole recording, reconnections
// included.
constexpr std::int64_t kRefreshUpToBytes = 1024;
// A recording of up to this size leaves no clip: 512 bytes are deleted, 513 are kept.
constexpr std::int64_t kKeepAboveBytes = 512;
constexpr std::size_t kMaxFileName = 255;
// JavaScript's Date range; beyond it a number is no time at all.
constexpr double kMaxEpochMs = 8.64e15;
// A name is free only when no kind of final file holds it, so that an
// export's fallback never meets an earlier file either.
constexpr const char* kFinalExtensions[] = {".mp3", ".m4a", ".aac"};

std::int64_t systemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

URL recordsDir() {
  const auto documents = FileManager::defaultManager().urls(foundation::SearchPathDirectory::documentDirectory,
                                                            foundation::SearchPathDomainMask::userDomainMask);
  URL folder = (documents.empty() ? FileManager::defaultManager().temporaryDirectory() : documents.front())
                   .appendingPathComponent("OnMicRecordings");
  (void)FileManager::defaultManager().createDirectory(folder, true);
  return folder;
}

bool fileExists(const URL& url) { return FileManager::defaultManager().fileExists(url.path()); }

void removeQuietly(const URL& url) { (void)FileManager::defaultManager().removeItem(url); }

std::optional<std::int64_t> fileSize(const URL& url) {
  auto attributes = FileManager::defaultManager().attributesOfItem(url.path());
  if (!attributes) return std::nullopt;
  return static_cast<std::int64_t>(attributes.value().size);
}

std::string textParam(const Dictionary& params, std::string_view key) {
  auto it = params.find(key);
  return it != params.end() && it->second.isString() ? it->second.asString() : std::string();
}

std::optional<std::int64_t> startedAtParam(const Dictionary& params) {
  auto it = params.find("startedAt");
  if (it == params.end() || !it->second.isNumber()) return std::nullopt;
  const double number = it->second.asNumber();
  // The range check comes before the conversion to an integer: NaN, infinity and numbers too large
  // for a date give nullopt, and startRecording() then takes the clock's time.
  if (!std::isfinite(number) || std::fabs(number) > kMaxEpochMs) return std::nullopt;
  return jshost::truncatedInteger(number);
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string cutAtCharacter(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // If the byte at the cut continues a character, the cut moves back to that character's first
  // byte: "a上" has 4 bytes, and a limit of 3 leaves "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Works byte by byte. The bytes of multi-byte UTF-8 characters are 0x80 or more, so the ASCII
// tests below never hit part of one.
template <class Unsafe>
std::string replaced(const std::string& text, Unsafe unsafe) {
  std::string out = text;
  for (char& c : out)
    if (unsafe(static_cast<unsigned char>(c))) c = '_';
  return out;
}

// A session id as one path component: separators and control bytes become "_".
std::string fileSafeId(const std::string& id) {
  return replaced(id, [](unsigned char c) { return c == '/' || c == '\\' || isControl(c); });
}

std::string fileSafeName(const std::string& name) {
  static const std::string kReplaced = "/\\:*?\"<>|";
  return replaced(name, [](unsigned char c) { return isControl(c) || kReplaced.find(char(c)) != std::string::npos; });
}

std::string numberedSuffix(int attempt) { return attempt == 1 ? std::string() : "_" + std::to_string(attempt); }

std::string timeStamp(std::int64_t startedAtMs) {
  // floor, also for times before the epoch
  std::int64_t seconds = startedAtMs / 1000;
  // Integer division rounds towards zero: -1500 ms gives -1 with remainder -500, and this step
  // makes it -2.
  if (startedAtMs % 1000 < 0) --seconds;
  foundation::DateFormatter formatter;
  formatter.setDateFormat("yyyyMMdd_HHmmss");
  return formatter.string(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// Final names (without extension) of finalisations under way, in every
// module: an export of a module that was invalidated still runs.
std::mutex finalStemsMutex;
// A name stays here from reserveFinalStem() until finishRecording() releases it or, when the
// module is gone, the export's callback does. The set is shared by all instances, hence a mutex of
// its own rather than a module's lock_.
std::set<std::string> finalStemsInUse;

// "<base>_上麦_<stamp>", with the first free "_2", "_3"... so that no
// recording replaces another, on disk or still being finalised.
std::string reserveFinalStem(const std::string& memberName, std::int64_t startedAt) {
  const std::string base = fileSafeName(memberName.empty() ? "onmic" : memberName);
  const std::string tail = "_上麦_" + timeStamp(startedAt);
  const URL folder = recordsDir();
  // Held across both the check and the insert, so two finalisations can't choose the same free
  // name.
  std::lock_guard lock(finalStemsMutex);
  for (int attempt = 1;; ++attempt) {
    const std::string rest = tail + numberedSuffix(attempt);
    // The 4 is the extension's length. A stamp of 15 bytes makes the tail 23 bytes, so the base
    // may keep 228, or 226 once "_2" is added. Only the base is cut; otherwise a long name could
    // lose the number that makes it unique.
    const std::string stem = cutAtCharacter(base, kMaxFileName - 4 - rest.size()) + rest;
    const bool taken =
        finalStemsInUse.contains(stem) ||
        std::any_of(std::begin(kFinalExtensions), std::end(kFinalExtensions),
                    [&](const char* extension) { return fileExists(folder.appendingPathComponent(stem + extension)); });
    if (!taken) {
      finalStemsInUse.insert(stem);
      return stem;
    }
  }
}

void releaseFinalStem(const std::string& stem) {
  std::lock_guard lock(finalStemsMutex);
  finalStemsInUse.erase(stem);
}

Dictionary fileRecord(const URL& file, std::int64_t sizeBytes, std::int64_t durationSec) {
  return {{"localUri", file.absoluteString()},
          {"name", file.lastPathComponent()},
          {"sizeBytes", sizeBytes},
          {"durationSec", durationSec}};
}

// Holds the module weakly: a session keeps its delegate until invalidated.
class StreamDelegate final : public foundation::URLSessionDelegate {
 public:
  explicit StreamDelegate(std::weak_ptr<OnMicRecorderModule> module) : module_(std::move(module)) {}

  void didReceiveResponse(const std::shared_ptr<foundation::URLSession>& session,
                          const std::shared_ptr<foundation::URLSessionDataTask>& task,
                          const std::shared_ptr<const foundation::URLResponse>& response,
                          std::function<void(foundation::URLSessionResponseDisposition)> completionHandler) override {
    if (auto module = module_.lock()) {
      module->didReceiveResponse(session, task, response, std::move(completionHandler));
    } else {
      // The task waits for this answer, so it must come even when the module is gone.
      completionHandler(foundation::URLSessionResponseDisposition::cancel);
    }
  }
  void didReceiveData(const std::shared_ptr<foundation::URLSession>& session,
                      const std::shared_ptr<foundation::URLSessionDataTask>& task,
                      const std::vector<std::uint8_t>& data) override {
    if (auto module = module_.lock()) module->didReceiveData(session, task, data);
  }
  void didCompleteWithError(const std::shared_ptr<foundation::URLSession>& session,
                            const std::shared_ptr<foundation::URLSessionTask>& task,
                            const std::optional<foundation::Error>& error) override {
    if (auto module = module_.lock()) module->didComplete(session, task, error);
  }

 private:
  std::weak_ptr<OnMicRecorderModule> module_;
};

}  // namespace

// ---- file operations ----

foundation::Result<void> OnMicMediaFiles::write(foundation::FileHandle& file, const std::vector<std::uint8_t>& bytes) {
  return file.write(bytes.data(), bytes.size());
}

foundation::Result<void> OnMicMediaFiles::move(const URL& source, const URL& destination) {
  return FileManager::defaultManager().moveItem(source, destination);
}

// False means that no exporter could be made and `completion` will not run, so the caller has to
// finish the recording itself.
bool OnMicMediaFiles::startM4AExport(const URL& source, const URL& destination, ExportCompletion completion) {
  auto asset = avfoundation::AVURLAsset::make(source);
  auto exporter = avfoundation::AVAssetExportSession::make(asset, avfoundation::AVAssetExportPresetAppleM4A);
  if (!exporter) return false;
  exporter->setOutputURL(destination);
  exporter->setOutputFileType(avfoundation::AVFileTypeAppleM4A);
  // The export keeps itself alive while it runs.
  std::weak_ptr<avfoundation::AVAssetExportSession> running = exporter;
  // Holding the exporter strongly in its own callback could form a cycle, so only the asset is
  // held. Its duration is read after the export and is the source's length, not measured on the
  // output file.
  exporter->exportAsynchronously([running, asset, completion = std::move(completion)] {
    auto finished = running.lock();
    const bool completed = finished && finished->status() == avfoundation::AVAssetExportSessionStatus::completed;
    completion({completed, asset->duration().seconds()});
  });
  return true;
}

// ---- the module ----

OnMicRecorderModule::OnMicRecorderModule() : files_(std::make_shared<OnMicMediaFiles>()), clock_(systemNowMs) {}

void OnMicRecorderModule::replaceSeams(std::shared_ptr<OnMicMediaFiles> files, Clock clock) {
  std::lock_guard lock(lock_);
  if (files) files_ = std::move(files);
  if (clock) clock_ = std::move(clock);
}

std::vector<std::string> OnMicRecorderModule::supportedEvents() const {
  return {kStateEvent, kNeedRefreshEvent, kFinishedEvent, kErrorEvent};
}

void OnMicRecorderModule::startObserving() {
  std::lock_guard lock(lock_);
  hasListeners_ = true;
}

void OnMicRecorderModule::stopObserving() {
  std::lock_guard lock(lock_);
  hasListeners_ = false;
}

// Called on a stream already taken out of stream_, with lock_ free. Callbacks that the
// cancellation causes then fail isCurrentLocked() and change nothing in the recording.
void OnMicRecorderModule::Stream::cancel() const {
  if (task) task->cancel();
  if (session) session->invalidateAndCancel();
}

OnMicRecorderModule::Stream OnMicRecorderModule::takeStreamLocked() { return std::exchange(stream_, {}); }

// Both pointers must be set and match. Callbacks of a replaced stream may still arrive, and
// without this test they would write into the recording or end it.
bool OnMicRecorderModule::isCurrentLocked(const foundation::URLSession* session,
                                          const foundation::URLSessionTask* task) const {
  return stream_.session && stream_.task && stream_.session.get() == session && stream_.task.get() == task;
}

void OnMicRecorderModule::startRecording(const Dictionary& params, jshost::PromiseResolve resolve,
                                         jshost::PromiseReject reject) {
  const std::string urlText = foundation::trimWhitespaceAndNewlines(textParam(params, "url"));
  const auto url = URL::parse(urlText);
  auto sessionParam = params.find("sessionId");
  const bool hasSessionId = sessionParam != params.end() && sessionParam->second.isString();
  // Only a missing or non-string id gets a fresh UUID; a given one is trimmed and otherwise used
  // as it is.
  const std::string sessionId =
      foundation::trimWhitespaceAndNewlines(hasSessionId ? sessionParam->second.asString() : foundation::uuidString());
  // A text that is no URL would never open a stream: refused like no URL.
  if (urlText.empty() || !url) {
    reject("E_PARAM", kNoUrlMessage);
    return;
  }

  // Set up for every accepted url, also for a call refused as busy; failures are ignored.
  auto& audioSession = avfoundation::AVAudioSession::sharedInstance();
  (void)audioSession.setCategory(avfoundation::AVAudioSessionCategory::playback,
                                 avfoundation::AVAudioSessionMode::defaultMode,
                                 avfoundation::AVAudioSessionCategoryOptions::mixWithOthers);
  (void)audioSession.setActive(true);

  std::unique_lock lock(lock_);
  // Anything but idle refuses, so a second recording can't start while the first is still being
  // exported: its status stays "finalizing" until finishRecording().
  if (status_ != "idle") {
    lock.unlock();
    reject("E_BUSY", kBusyMessage);
    return;
  }
  sessionId_ = sessionId;
  streamUrl_ = urlText;
  memberId_ = textParam(params, "memberId");
  memberName_ = textParam(params, "memberName");
  avatar_ = textParam(params, "avatar");
  mode_ = textParam(params, "mode") == "small" ? "small" : "big";
  startedAt_ = startedAtParam(params).value_or(clock_());
  bytesWritten_ = 0;
  reconnectCount_ = 0;
  stopping_ = false;
  stopReason_ = "user";
  status_ = "connecting";
  // Clears the AAC parameters and MP3 flag of the last recording, which openStreamLocked() alone
  // would keep.
  demuxer_.startRecording();
  openRawFileLocked();
  // A stream that ended by itself keeps its session until now.
  const Stream finished = takeStreamLocked();
  // lock_ is held from the idle check to the snapshot, so the new stream's first callback waits
  // until file, demuxer and status are in place.
  openStreamLocked(*url);
  Dictionary snapshot = stateSnapshotLocked(clock_());
  lock.unlock();
  finished.cancel();
  emitState(true);
  resolve(std::move(snapshot));
}

// The raw file: "tmp_<id>.aac", or with the first free "_2", "_3"... so that a
// file left by an earlier recording of the same id is kept.
void OnMicRecorderModule::openRawFileLocked() {
  const URL folder = recordsDir();
  const std::string safeId = fileSafeId(sessionId_);
  URL raw = folder;
  for (int attempt = 1;; ++attempt) {
    const std::string suffix = numberedSuffix(attempt) + ".aac";
    // The prefix "tmp_" and the suffix are set aside first: 255 - 4 - 4 leaves 247 bytes for the
    // id, and 245 once "_2" is added.
    raw = folder.appendingPathComponent("tmp_" + cutAtCharacter(safeId, kMaxFileName - 4 - suffix.size()) + suffix);
    if (!fileExists(raw)) break;
  }
  // Reset first, so that both stay empty when creation fails: chunks are then dropped, and
  // finalisation ends without a clip.
  rawAudioURL_.reset();
  fileHandle_.reset();
  if (!FileManager::defaultManager().createFile(raw.path(), {})) return;
  rawAudioURL_ = raw;
  fileHandle_ = foundation::FileHandle::forWritingAtPath(raw.path());
}

void OnMicRecorderModule::openStreamLocked(const URL& url) {
  // Resets the parsing only; AAC parameters and the MP3 flag carry over when this is a
  // reconnection.
  demuxer_.startStream();
  refreshRequested_ = false;
  if (!streamDelegate_) streamDelegate_ = std::make_shared<StreamDelegate>(weakSelf(this));

  auto configuration = foundation::URLSessionConfiguration::defaultSessionConfiguration();
  configuration.timeoutIntervalForRequest = 20;
  configuration.timeoutIntervalForResource = 21600;
  auto session = foundation::URLSession::make(configuration, streamDelegate_);
  foundation::URLRequest request(url);
  request.timeoutInterval = 60;
  request.setValue(settings::value("stream_user_agent"), "User-Agent");
  request.setValue(settings::value("web_origin") + "/", "Referer");
  auto task = session->dataTask(std::move(request));
  // Must be in place before lock_ is released, or the first callback would be taken for a stale
  // one and cancel the stream.
  stream_ = {task, session};
  // The session calls back on its own delegate queue, never on this thread.
  task->resume();
}

void OnMicRecorderModule::didReceiveResponse(
    const std::shared_ptr<foundation::URLSession>& session, const std::shared_ptr<foundation::URLSessionDataTask>& task,
    const std::shared_ptr<const foundation::URLResponse>& response,
    std::function<void(foundation::URLSessionResponseDisposition)> completionHandler) {
  std::unique_lock lock(lock_);
  if (!isCurrentLocked(session.get(), task.get())) {
    lock.unlock();
    completionHandler(foundation::URLSessionResponseDisposition::cancel);
    return;
  }
  // Only a `data:` URL answers without HTTP; it records like a 2xx.
  auto http = std::dynamic_pointer_cast<const foundation::HTTPURLResponse>(response);
  // Refused before the body is let through, so an error page never reaches the demuxer. The
  // cancelled task then completes with an error, and refreshRequested_ keeps that from asking for
  // a URL twice.
  if (http && (http->statusCode() < 200 || http->statusCode() > 299)) {
    lock.unlock();
    completionHandler(foundation::URLSessionResponseDisposition::cancel);
    requestUrlRefresh();
    return;
  }
  if (!stopping_ && status_ != "idle") status_ = "recording";
  lock.unlock();
  emitState(true);
  completionHandler(foundation::URLSessionResponseDisposition::allow);
}

void OnMicRecorderModule::didReceiveData(const std::shared_ptr<foundation::URLSession>& session,
                                         const std::shared_ptr<foundation::URLSessionDataTask>& task,
                                         const std::vector<std::uint8_t>& data) {
  std::unique_lock lock(lock_);
  // Chunks that arrive after a stop are dropped here, because takeEndingLocked() may already have
  // closed the file.
  if (!isCurrentLocked(session.get(), task.get()) || stopping_ || status_ == "idle" || !fileHandle_) return;
  status_ = "recording";
  writeBuffer_.clear();
  const bool progressed = demuxer_.feed(data, writeBuffer_);
  // One write per chunk. A failed write is not counted; the recording goes on.
  if (!writeBuffer_.empty() && files_->write(*fileHandle_, writeBuffer_))
    bytesWritten_ += static_cast<std::int64_t>(writeBuffer_.size());
  lock.unlock();
  if (progressed) emitState(false);
}

void OnMicRecorderModule::didComplete(const std::shared_ptr<foundation::URLSession>& session,
                                      const std::shared_ptr<foundation::URLSessionTask>& task,
                                      const std::optional<foundation::Error>& error) {
  std::unique_lock lock(lock_);
  if (!isCurrentLocked(session.get(), task.get()) || stopping_ || status_ == "idle") return;
  const std::int64_t written = bytesWritten_;
  lock.unlock();
  // An error asks for a new URL however much is written. After a clean end, 1024 bytes still do,
  // while 1025 finish the recording.
  if (error || written <= kRefreshUpToBytes) {
    requestUrlRefresh();
    return;
  }
  finishStream();
}

// The stream ended cleanly after enough audio.
void OnMicRecorderModule::finishStream() {
  std::unique_lock lock(lock_);
  // A stop may have come in between; a recording is finalised once.
  if (stopping_ || status_ == "idle") return;
  // Set under the same lock as the test above: stopping_ turns further callbacks away, and
  // "finalizing" makes a later stopRecording() answer false.
  stopping_ = true;
  stopReason_ = "stream_ended";
  status_ = "finalizing";
  lock.unlock();
  emitState(true);
  finalizeRecording();
}

void OnMicRecorderModule::requestUrlRefresh() {
  std::unique_lock lock(lock_);
  // refreshRequested_ holds until openStreamLocked() clears it, so one broken stream asks once,
  // however many callbacks report it.
  if (stopping_ || status_ == "idle" || refreshRequested_) return;
  refreshRequested_ = true;
  status_ = "reconnecting";
  Dictionary body{{"sessionId", sessionId_}, {"memberId", memberId_}, {"mode", mode_}};
  const bool listeners = hasListeners_;
  lock.unlock();
  emitState(true);
  if (listeners) sendEvent(kNeedRefreshEvent, std::move(body));
}

// Continues the same recording from another address: raw file, byte count and start time stay, and
// new audio is written after the old. A blank or unparsable URL, a different session id or a
// recording already ending is ignored without an answer.
void OnMicRecorderModule::updateStreamUrl(const std::string& sid, const std::string& newUrl) {
  const std::string urlText = foundation::trimWhitespaceAndNewlines(newUrl);
  const auto url = URL::parse(urlText);
  if (urlText.empty() || !url) return;
  std::unique_lock lock(lock_);
  if (sessionId_ != sid || stopping_ || status_ == "idle") return;
  streamUrl_ = urlText;
  const Stream old = takeStreamLocked();
  status_ = "reconnecting";
  ++reconnectCount_;
  openStreamLocked(*url);
  lock.unlock();
  old.cancel();
  emitState(true);
}

void OnMicRecorderModule::stopRecording(const std::string& reason, jshost::PromiseResolve resolve,
                                        jshost::PromiseReject) {
  std::unique_lock lock(lock_);
  // Not recording, or already being finalised: answers false and leaves the first stop's reason in
  // place.
  if (status_ == "idle" || status_ == "finalizing") {
    lock.unlock();
    resolve(false);
    return;
  }
  stopping_ = true;
  stopReason_ = reason.empty() ? "user" : reason;
  status_ = "finalizing";
  const Stream stopped = takeStreamLocked();
  lock.unlock();
  emitState(true);
  stopped.cancel();
  // When an export starts, this returns without waiting for it, so the promise can resolve ahead
  // of the finished event. An MP3 is moved and reported within the call.
  finalizeRecording();
  resolve(true);
}

void OnMicRecorderModule::getState(jshost::PromiseResolve resolve, jshost::PromiseReject) {
  std::unique_lock lock(lock_);
  Dictionary snapshot = stateSnapshotLocked(clock_());
  lock.unlock();
  resolve(std::move(snapshot));
}

void OnMicRecorderModule::recoverOrphanedRecordings(jshost::PromiseResolve resolve, jshost::PromiseReject) {
  resolve(Array{});
}

// Ends without finalising: the current recording yields no clip and no finished event, and its raw
// file is closed but not deleted. An export already running goes on and releases its name from its
// callback.
void OnMicRecorderModule::invalidate() {
  std::unique_lock lock(lock_);
  stopping_ = true;
  status_ = "idle";
  const Stream dropped = takeStreamLocked();
  if (fileHandle_) (void)fileHandle_->close();
  fileHandle_.reset();
  rawAudioURL_.reset();
  demuxer_.startStream();
  hasListeners_ = false;
  lock.unlock();
  dropped.cancel();
  EventEmitter::invalidate();
}

// Takes lock_ itself, so callers must have released it. An unforced call passes only when more
// than 599 ms have gone by since the last event: at 599 it is skipped, at 600 sent. Forced calls,
// used for changes of status, pass regardless and restart that interval.
void OnMicRecorderModule::emitState(bool force) {
  std::unique_lock lock(lock_);
  const std::int64_t now = clock_();
  if (!force && now - lastStateEmitMs_ <= kStateThrottleMs) return;
  lastStateEmitMs_ = now;
  Dictionary snapshot = stateSnapshotLocked(now);
  const bool listeners = hasListeners_;
  lock.unlock();
  if (listeners) sendEvent(kStateEvent, std::move(snapshot));
}

Dictionary OnMicRecorderModule::stateSnapshotLocked(std::int64_t nowMs) const {
  // Zero when idle, where startedAt_ is 0, and never negative when the clock is set back or the
  // start lies ahead.
  const std::int64_t elapsed = startedAt_ < 1 ? 0 : std::max<std::int64_t>(0, nowMs - startedAt_);
  return {{"status", status_},
          {"sessionId", sessionId_},
          {"memberId", memberId_},
          {"memberName", memberName_},
          {"avatar", avatar_},
          {"mode", mode_},
          {"startedAt", startedAt_},
          {"elapsedMs", elapsed},
          {"bytesWritten", bytesWritten_},
          {"reconnectCount", reconnectCount_}};
}

// ---- finalisation ----

OnMicRecorderModule::Ending OnMicRecorderModule::takeEndingLocked() {
  if (fileHandle_) (void)fileHandle_->close();
  fileHandle_.reset();
  Ending ending{sessionId_, memberId_, memberName_, avatar_, mode_, stopReason_};
  ending.startedAt = startedAt_;
  ending.bytesWritten = bytesWritten_;
  ending.isMp3 = demuxer_.isMp3Stream();
  // Moves the path out, so that this ending alone owns the raw file and a second call would find
  // none.
  ending.rawFile = std::exchange(rawAudioURL_, std::nullopt);
  const std::int64_t elapsed = clock_() - startedAt_;
  // Whole seconds, at least 1: 2500 ms gives 2, while 400 ms or a clock set back gives 1.
  ending.elapsedDurationSec = elapsed > 999 ? elapsed / 1000 : 1;
  return ending;
}

// Both callers, stopRecording() and finishStream(), set stopping_ and "finalizing" first, so that
// a recording is not finalised twice. Its values are copied into an Ending, and the file work runs
// on that copy without lock_, so callbacks and state queries need not wait for it.
void OnMicRecorderModule::finalizeRecording() {
  std::unique_lock lock(lock_);
  const Ending ending = takeEndingLocked();
  lock.unlock();
  // Still goes through finishRecording(), with an empty stem and file list: otherwise the status
  // would stay "finalizing" and later starts would be refused.
  if (!ending.rawFile) return finishRecording(ending, {}, {});
  if (ending.bytesWritten <= kKeepAboveBytes || !fileExists(*ending.rawFile)) {
    removeQuietly(*ending.rawFile);
    return finishRecording(ending, {}, {});
  }
  // Reserved only when there is audio to keep; from here on each path has to end in
  // releaseFinalStem().
  const std::string stem = reserveFinalStem(ending.memberName, ending.startedAt);
  lock.lock();
  auto files = files_;
  lock.unlock();
  if (ending.isMp3) return finishMp3(ending, stem);

  const URL folder = recordsDir();
  // Weak, so a running export doesn't keep an abandoned module alive. The name must be released
  // even then, as the set outlives the module.
  std::weak_ptr<OnMicRecorderModule> module = weakSelf(this);
  const bool started = files->startM4AExport(*ending.rawFile, folder.appendingPathComponent(stem + ".m4a"),
                                             [module, ending, stem](OnMicMediaFiles::ExportOutcome outcome) {
                                               if (auto self = module.lock()) {
                                                 self->finishExport(ending, stem, outcome);
                                               } else {
                                                 releaseFinalStem(stem);
                                               }
                                             });
  if (!started) finishWithoutExport(ending, stem);
}

// The raw file moved to `stem` + extension; when the move fails, the record
// names the raw file, which still holds the audio.
Dictionary OnMicRecorderModule::fileKeptAs(const Ending& ending, const std::string& stem, const char* extension,
                                           std::int64_t durationSec, bool readSize) {
  const URL target = recordsDir().appendingPathComponent(stem + extension);
  std::shared_ptr<OnMicMediaFiles> files;
  {
    std::lock_guard lock(lock_);
    files = files_;
  }
  const bool moved = static_cast<bool>(files->move(*ending.rawFile, target));
  const URL kept = moved ? target : *ending.rawFile;
  const std::int64_t size = readSize || !moved ? fileSize(kept).value_or(ending.bytesWritten) : ending.bytesWritten;
  return fileRecord(URL::fileURL(kept.path()), size, durationSec);
}

// An MP3 needs no export: the raw file only gets its final name. Its length is taken from
// wall-clock time, since no asset is opened to measure it.
void OnMicRecorderModule::finishMp3(const Ending& ending, const std::string& stem) {
  finishRecording(ending, stem, {fileKeptAs(ending, stem, ".mp3", ending.elapsedDurationSec, true)});
}

void OnMicRecorderModule::finishWithoutExport(const Ending& ending, const std::string& stem) {
  finishRecording(ending, stem, {fileKeptAs(ending, stem, ".aac", ending.elapsedDurationSec, false)});
}

void OnMicRecorderModule::finishExport(const Ending& ending, const std::string& stem,
                                       const OnMicMediaFiles::ExportOutcome& outcome) {
  const URL m4a = recordsDir().appendingPathComponent(stem + ".m4a");
  // A reported success counts only if the file is really there. Otherwise the raw audio is kept as
  // ".aac" under the same stem, which reserveFinalStem() has checked for that extension too.
  if (!outcome.completed || !fileExists(m4a)) {
    // Whatever the export left at the M4A name stays there.
    return finishRecording(ending, stem, {fileKeptAs(ending, stem, ".aac", ending.elapsedDurationSec, true)});
  }
  // Deleted only once the M4A is known to exist, because until then this is the sole copy of the
  // audio.
  removeQuietly(*ending.rawFile);
  const double seconds = outcome.sourceDurationSec;
  // Rounded, where the fallback cuts off: 2.6 s gives 3. A duration of NaN or 0 falls back to the
  // elapsed time.
  const std::int64_t durationSec = std::isfinite(seconds) && seconds > 0
                                       ? static_cast<std::int64_t>(std::round(seconds))
                                       : ending.elapsedDurationSec;
  finishRecording(ending, stem,
                  {fileRecord(URL::fileURL(m4a.path()), fileSize(m4a).value_or(ending.bytesWritten), durationSec)});
}

void OnMicRecorderModule::finishRecording(const Ending& ending, const std::string& stem, Array files) {
  // By now the final file is in place or the stem is not used, so the check on disk is enough to
  // protect the name.
  releaseFinalStem(stem);
  std::unique_lock lock(lock_);
  // Going idle lets the next recording start. The finished event below is therefore built from
  // `ending`, not from the fields, which may already belong to that recording.
  status_ = "idle";
  sessionId_.clear();
  bytesWritten_ = 0;
  startedAt_ = 0;
  stopping_ = false;
  const bool listeners = hasListeners_;
  lock.unlock();
  emitState(true);
  if (!listeners) return;
  sendEvent(kFinishedEvent, Dictionary{{"sessionId", ending.sessionId},
                                       {"memberId", ending.memberId},
                                       {"memberName", ending.memberName},
                                       {"avatar", ending.avatar},
                                       {"mode", ending.mode},
                                       {"startedAt", ending.startedAt},
                                       {"reason", ending.reason},
                                       {"recovered", false},
                                       {"files", std::move(files)}});
}

// ---- binding ----

namespace {

// updateStreamUrl() is the one method without a promise, so its caller learns the outcome from
// state events or getState() only.
const jshost::Binder kOnMicRecorderBinding{{
    .className = "OnMicRecorderModule",
    .create = [] { return std::make_shared<OnMicRecorderModule>(); },
    .methods =
        {
            jshost::method("startRecording:resolver:rejecter:", &OnMicRecorderModule::startRecording),
            jshost::method("stopRecording:resolver:rejecter:", &OnMicRecorderModule::stopRecording),
            jshost::method("updateStreamUrl:newUrl:", &OnMicRecorderModule::updateStreamUrl),
            jshost::method("getState:rejecter:", &OnMicRecorderModule::getState),
            jshost::method("recoverOrphanedRecordings:rejecter:", &OnMicRecorderModule::recoverOrphanedRecordings),
        },
}};

}  // namespace
}  // namespace vesk::media
