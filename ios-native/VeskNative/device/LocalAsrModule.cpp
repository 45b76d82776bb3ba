/*
 * Turns an audio file or link into text with the system's speech recogniser, and fetches audio
 * into temporary files for other uses. transcribeLocal is a chain of callbacks: authorization,
 * download, conversion of AMR, recognition. The module is held only weakly between the steps, and
 * the files the chain made are deleted when it ends. prepareAudioForCloud shares the download step
 * but leaves its copy in place, for cleanupTempFile to remove later. The plugin methods answer
 * fixed records, as the recogniser needs no model of its own to be installed.
 */
#include "device/LocalAsrModule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "VeskPaths.h"
#include "avfoundation/AVAssetExportSession.h"
#include "avfoundation/AVURLAsset.h"
#include "foundation/FileManager.h"
#include "foundation/ProcessInfo.h"
#include "foundation/Text.h"
#include "foundation/URLSession.h"
#include "foundation/UUID.h"
#include "jshost/Registry.h"
#include "speech/SFSpeechRecognizer.h"

namespace vesk::device {
namespace {

using foundation::Error;
using foundation::FileManager;
using foundation::URL;
using jshost::Dictionary;
using jshost::PromiseReject;
using jshost::PromiseResolve;
using speech::SFSpeechRecognizer;

constexpr const char* kPluginProgress = "AsrPluginProgress";
constexpr const char* kTranscribeProgress = "AsrTranscribeProgress";
constexpr const char* kNativeModel = "apple-speech-native";
constexpr const char* kRecommendedModel = "sensevoice-int8";
constexpr const char* kTempFolder = "vesk_asr_tmp";
constexpr const char* kModuleGone = "模块已销毁";
constexpr const char* kNoPermission = "未获得 iOS 语音识别权限，请在系统设置中开启语音识别";
constexpr const char* kUnavailable = "当前系统语音识别服务暂不可用";
constexpr double kRequestTimeout = 30;
// Far above any voice message or show recording.
constexpr std::size_t kDownloadCap = std::size_t{256} * 1024 * 1024;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

const Error kInvalidAudioUrl{"LocalAsr", -1, "无效的音频链接"};
const Error kEmptyDownload{"LocalAsr", -2, "音频下载为空"};

using Headers = std::map<std::string, std::string>;

// A local file for the audio; a copy when the step made it.
struct LocalAudio {
  URL url;
  bool isCopy = false;
};
using DownloadDone = std::function<void(foundation::Result<LocalAudio>)>;
using PlayableDone = std::function<void(URL playable, bool converted)>;
using RecognitionDone =
    std::function<void(std::shared_ptr<const speech::SFSpeechRecognitionResult>, std::optional<Error>)>;

double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

std::string modelOrDefault(const std::string& modelId) { return modelId.empty() ? kNativeModel : modelId; }

// All or nothing: one value that is not text drops every header.
std::optional<Headers> readHeaders(const Dictionary& headers) {
  Headers texts;
  for (const auto& [key, value] : headers) {
    if (!value.isString()) return std::nullopt;
    texts[key] = value.asString();
  }
  return texts;
}

// Case and outer blanks are ignored, so " EN-us " gives "en-US". A missing or non-text language,
// or one not matched below, falls back to "zh-CN".
std::string recognizerLocale(const Dictionary& options) {
  auto found = options.find("language");
  std::string language = found != options.end() && found->second.isString()
                             ? foundation::trimWhitespaceAndNewlines(found->second.asString())
                             : std::string();
  std::transform(language.begin(), language.end(), language.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (language == "en" || language == "en-us") return "en-US";
  if (language == "ja" || language == "ja-jp") return "ja-JP";
  if (language == "ko" || language == "ko-kr") return "ko-KR";
  return "zh-CN";
}

URL tempFolder() {
  auto caches = FileManager::defaultManager().urls(foundation::SearchPathDirectory::cachesDirectory,
                                                   foundation::SearchPathDomainMask::userDomainMask);
  // front() relies on the system naming at least one caches folder.
  return caches.front().appendingPathComponent(kTempFolder);
}

// A new name in the temporary folder, which is created for it; a failure to
// create it shows in the move or export that follows.
URL newTempFile(const std::string& prefix, const std::string& extension) {
  URL folder = tempFolder();
  (void)FileManager::defaultManager().createDirectory(folder, true);
  // The UUID keeps calls that run at the same time from sharing a file.
  return folder.appendingPathComponent(prefix + foundation::uuidString() + "." + extension);
}

// The requested URL's extension; one that decodes to hold "/" or NUL counts
// as none.
std::string downloadExtension(const URL& requested) {
  std::string extension = requested.pathExtension();
  // The extension becomes part of a file name, where a "/" would point into another folder. The
  // length 2 is given because the literal would otherwise end at its NUL. ".../voice.mp3" gives
  // "mp3", a URL without an extension "m4a".
  if (extension.empty() || extension.find_first_of(std::string_view("/\0", 2)) != std::string::npos) return "m4a";
  return extension;
}

// The result is dropped on purpose: a failed deletion must not change what the promise answers.
void deleteQuietly(const URL& url) { (void)FileManager::defaultManager().removeItem(url); }

// Text that names a local file is answered at once, before this function returns, and marked as no
// copy, so the clean-up leaves the caller's file alone. Anything else is downloaded and answered
// later from the task's handler. Callers must cope with both timings.
void downloadToTemp(const std::string& audioUrl, const std::optional<Headers>& headers, DownloadDone done) {
  std::string trimmed = foundation::trimWhitespaceAndNewlines(audioUrl);
  if (trimmed.starts_with("file://")) {
    // A file URL that does not parse falls through to the general parse below, which refuses it as
    // an invalid link.
    if (auto url = URL::parse(trimmed)) return done(LocalAudio{*url, false});
  }
  if (trimmed.starts_with("/")) return done(LocalAudio{URL::fileURL(trimmed), false});
  auto url = URL::parse(trimmed);
  if (!url) return done(kInvalidAudioUrl);
  foundation::URLRequest request(*url);
  request.timeoutInterval = kRequestTimeout;
  request.bodyCap = kDownloadCap;
  // No usable headers means a request without extra ones, not a failure.
  for (const auto& [field, value] : headers.value_or(Headers{})) request.setValue(value, field);
  // Kept for the handler, which takes the saved file's extension from the address asked for.
  auto requested = *url;
  foundation::URLSession::shared()
      ->downloadTask(
          std::move(request),
          [requested, done = std::move(done)](std::optional<URL> location, auto, std::optional<Error> error) {
            if (error) return done(*error);
            if (!location) return done(kEmptyDownload);
            URL destination = newTempFile("asr_", downloadExtension(requested));
            // A download task's file is removed once its handler returns, so it has to be moved
            // before that, inside the handler.
            auto moved = FileManager::defaultManager().moveItem(*location, destination);
            if (!moved) return done(moved.error());
            done(LocalAudio{destination, true});
          })
      ->resume();
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// AMR becomes M4A; a failed conversion keeps the original.
void preparePlayableAudioIfNeeded(const URL& file, PlayableDone done) {
  // Decided by the extension alone; the file's content is not looked at.
  if (lowercased(file.pathExtension()) != "amr") return done(file, false);
  auto session = avfoundation::AVAssetExportSession::make(avfoundation::AVURLAsset::make(file),
                                                          avfoundation::AVAssetExportPresetAppleM4A);
  if (!session) return done(file, false);
  URL output = newTempFile("amr_", "m4a");
  session->setOutputURL(output);
  session->setOutputFileType(avfoundation::AVFileTypeAppleM4A);
  // The handler is given to the session itself, so a strong pointer in it would let the session
  // keep itself alive.
  std::weak_ptr<avfoundation::AVAssetExportSession> weak = session;
  session->exportAsynchronously([weak, output, file, done = std::move(done)] {
    auto finished = weak.lock();
    // A session that is already gone counts as not completed.
    bool completed = finished && finished->status() == avfoundation::AVAssetExportSessionStatus::completed;
    if (completed && FileManager::defaultManager().fileExists(output.path())) return done(output, true);
    // A failed export may leave a partial file, which nothing later would delete, because
    // converted is false from here on.
    deleteQuietly(output);
    done(file, false);
  });
}

// One attempt; after an error of an attempt that required on-device
// recognition, one more without it when allowed and the module is still there.
void runRecognition(std::weak_ptr<jshost::Module> module, std::shared_ptr<SFSpeechRecognizer> recognizer,
                    const URL& file, bool preferOnDevice, bool allowOnlineFallback, RecognitionDone done) {
  speech::SFSpeechURLRecognitionRequest request(file);
  // Only the final result is used, so interim ones are not asked for.
  request.shouldReportPartialResults = false;
  if (foundation::ProcessInfo::processInfo().isOperatingSystemAtLeast({16, 0, 0})) request.addsPunctuation = true;
  // Requiring on-device recognition where it is not supported would fail, so the wish is dropped
  // there.
  bool requiresOnDevice = preferOnDevice && recognizer->supportsOnDeviceRecognition();
  request.requiresOnDeviceRecognition = requiresOnDevice;
  // Shared through a pointer so that every copy of the handler sees the same flag. Once it is set,
  // later calls are ignored and done runs once for the attempt.
  auto finished = std::make_shared<bool>(false);  // the handler's calls all come on one queue
  recognizer->recognitionTask(
      request, [=](std::shared_ptr<const speech::SFSpeechRecognitionResult> result, std::optional<Error> error) {
        if (*finished) return;
        if (error) {
          *finished = true;
          if (requiresOnDevice && allowOnlineFallback && !module.expired()) {
            // Both flags are false this time, so requiresOnDevice is false in the second attempt
            // and its error goes straight to done: two attempts at most. The first attempt never
            // calls done in this case.
            return runRecognition(module, recognizer, file, false, false, done);
          }
          return done(nullptr, error);
        }
        // A result that is not final is passed over, and the handler waits for the next call.
        if (result && result->isFinal) {
          *finished = true;
          done(result, std::nullopt);
        }
      });
}

// Built key by key: GCC 12 misreads the nested initialiser lists as
// uninitialised reads.
Dictionary segmentRecord(const speech::SFTranscriptionSegment& segment) {
  Dictionary record;
  record["startSec"] = segment.timestamp;
  // Segments carry a start and a length: 1.5 and 0.25 give an endSec of 1.75.
  record["endSec"] = segment.timestamp + segment.duration;
  record["text"] = segment.substring;
  return record;
}

Dictionary transcriptionResult(const speech::SFSpeechRecognitionResult& result, const std::string& modelId,
                               double startMs) {
  jshost::Array segments;
  for (const auto& segment : result.bestTranscription.segments) segments.emplace_back(segmentRecord(segment));
  Dictionary answer;
  answer["text"] = result.bestTranscription.formattedString;
  answer["modelId"] = modelOrDefault(modelId);
  // startMs is taken before the authorization request, so the figure includes the time spent on a
  // prompt, the download and the conversion.
  answer["elapsedMs"] = static_cast<double>(asrElapsedMs(nowMs() - startMs));
  answer["segments"] = std::move(segments);
  return answer;
}

// The file is handled as a single piece, so the chunk numbers are fixed and only the phase changes
// between events.
void sendProgress(jshost::EventEmitter& module, const std::string& audioUrl, const char* phase) {
  module.sendEvent(
      kTranscribeProgress,
      Dictionary{{"audioUrl", audioUrl}, {"phase", phase}, {"chunkIndex", 1}, {"totalChunks", 1}, {"partialText", ""}});
}

// Only a regular file directly inside the module's folder, never through a
// link and never recursively.
void removeOwnTempFile(const std::string& path) {
  // Works in three steps: the resolved path must lie inside the folder, its parent must be that
  // very folder, and the entry itself must be a regular file. If one of them fails, the function
  // returns without deleting and without reporting it.
  std::string folderPath = tempFolder().path();
  if (!paths::isInside(path, folderPath)) return;
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "/a/b.m4a" splits into "/a" and "b.m4a"; "/b.m4a" keeps "/" as its parent, and a bare name
  // belongs to the working directory.
  std::string parent = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  if (name.empty() || name == "." || name == "..") return;
  // The descriptor pins the folder: the checks and the deletion below refer to this open folder
  // even if its path is renamed meanwhile. O_NOFOLLOW refuses a folder that is itself a link.
  int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  struct stat folderInfo {
  }, parentInfo{}, entryInfo{};
  auto resolvedParent = paths::resolve(parent);
  // Two paths name the same folder when device and inode agree, however they are spelt. A file in
  // a subfolder passes isInside but stops here.
  bool sameFolder = resolvedParent && ::fstat(folder, &folderInfo) == 0 &&
                    ::stat(resolvedParent->c_str(), &parentInfo) == 0 && folderInfo.st_dev == parentInfo.st_dev &&
                    folderInfo.st_ino == parentInfo.st_ino;
  // With AT_SYMLINK_NOFOLLOW a link is examined itself and not its target, so it is no regular
  // file and stays.
  if (sameFolder && ::fstatat(folder, name.c_str(), &entryInfo, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(entryInfo.st_mode)) {
    ::unlinkat(folder, name.c_str(), 0);
  }
  ::close(folder);
}

}  // namespace

Dictionary asrDeviceProfile(std::uint64_t physicalMemory, int cpuCores) {
  // Shifting by 20 turns bytes into MiB; shifting by 21 also halves them, so the available memory
  // is an estimate of half the total and at least 512. With 2 GiB the answer is 2048, 1024 and
  // lowMemory true; with 512 MiB both figures are 512.
  return {{"totalRamMb", static_cast<double>(physicalMemory >> 20)},
          {"availRamMb", static_cast<double>(std::max(physicalMemory, kGiB) >> 21)},
          {"cpuCores", cpuCores},
          {"lowMemory", physicalMemory < 3 * kGiB},
          {"recommendedTier", kRecommendedModel},
          {"abi", "arm64"}};
}

std::int64_t asrElapsedMs(double elapsedMs) {
  // The fraction is cut off and the result is at least 1: 0.4 and 1.9 give 1, 2.7 gives 2. A
  // negative span, possible when the system clock is set back, also gives 1.
  auto whole = static_cast<std::int64_t>(elapsedMs);
  return whole < 2 ? 1 : whole;
}

std::vector<std::string> LocalAsrModule::supportedEvents() const { return {kPluginProgress, kTranscribeProgress}; }

void LocalAsrModule::getDeviceAsrProfile(PromiseResolve resolve, PromiseReject) {
  auto& info = foundation::ProcessInfo::processInfo();
  resolve(asrDeviceProfile(info.physicalMemory(), info.processorCount()));
}

void LocalAsrModule::getPluginStatus(PromiseResolve resolve, PromiseReject) {
  // Both ids are reported as ready with no size, whatever was downloaded or uninstalled before.
  auto record = [](const char* id) { return Dictionary{{"id", id}, {"ready", true}, {"sizeBytes", 0}}; };
  resolve(Dictionary{{"installedModels", jshost::Array{record(kRecommendedModel), record(kNativeModel)}},
                     {"totalBytes", 0},
                     {"activeLoadedModel", kNativeModel},
                     {"partialDownloads", Dictionary{}}});
}

void LocalAsrModule::downloadPlugin(const std::string& modelId, const std::string&, const std::string&,
                                    PromiseResolve resolve, PromiseReject) {
  // Nothing is fetched, so the address and checksum parameters stay unnamed. The finished event is
  // sent before the promise resolves; it carries the id as given, while the answer replaces an
  // empty id with the default.
  sendEvent(
      kPluginProgress,
      Dictionary{{"modelId", modelId}, {"phase", "ready"}, {"bytesRead", 0}, {"totalBytes", 0}, {"progress", 1.0}});
  resolve(Dictionary{{"id", modelOrDefault(modelId)}, {"ready", true}, {"sizeBytes", 0}});
}

// No download is ever running, so there is nothing to stop and the answer is fixed.
void LocalAsrModule::cancelPluginDownload(PromiseResolve resolve, PromiseReject) { resolve(true); }

void LocalAsrModule::uninstallPlugin(const std::string&, PromiseResolve resolve, PromiseReject) {
  resolve(Dictionary{{"freedBytes", 0}});
}

void LocalAsrModule::clearPartialDownload(const std::string&, PromiseResolve resolve, PromiseReject) {
  resolve(Dictionary{{"freedBytes", 0}});
}

void LocalAsrModule::transcribeLocal(const std::string& modelId, const std::string&, const std::string& audioUrl,
                                     const Dictionary& headerArgument, const Dictionary& options,
                                     PromiseResolve resolve, PromiseReject reject) {
  double startMs = nowMs();
  auto headers = readHeaders(headerArgument);
  std::string locale = recognizerLocale(options);
  // The callbacks below reach the module only through this pointer. Their [=] also copies the text
  // behind the reference parameters, which would otherwise dangle after the return. Using a member
  // directly in one of them would capture this and defeat the check.
  std::weak_ptr<LocalAsrModule> weak = weakSelf(this);
  SFSpeechRecognizer::requestAuthorization([=](speech::SFSpeechRecognizerAuthorizationStatus status) {
    auto self = weak.lock();
    if (!self) return reject("E_CANCELLED", kModuleGone);
    if (status != speech::SFSpeechRecognizerAuthorizationStatus::authorized)
      return reject("E_PERMISSION", kNoPermission);
    auto recognizer = SFSpeechRecognizer::make(locale);
    // The recogniser is checked before the download, so no audio is fetched that could not be
    // transcribed.
    if (!recognizer || !recognizer->isAvailable()) return reject("E_UNAVAILABLE", kUnavailable);
    sendProgress(*self, audioUrl, "downloading");
    // Released before the next step so that a long download does not keep the module alive. A
    // local file is answered inside the call below, where this pointer would otherwise still be
    // held.
    self.reset();
    downloadToTemp(audioUrl, headers, [=](foundation::Result<LocalAudio> download) {
      if (weak.expired()) {
        // Only the copy made by the download is deleted; no later step would run to do it.
        if (download && download.value().isCopy) deleteQuietly(download.value().url);
        return reject("E_CANCELLED", kModuleGone);
      }
      if (!download) return reject("E_DOWNLOAD", download.error().description, download.error());
      LocalAudio audio = download.value();
      preparePlayableAudioIfNeeded(audio.url, [=](URL playable, bool converted) {
        // Deletes just what this call created: a downloaded AMR that was converted loses both
        // files, a local M4A given by the caller neither. Each way out from here on runs it once.
        auto cleanUp = [audio, playable, converted] {
          if (audio.isCopy) deleteQuietly(audio.url);
          if (converted) deleteQuietly(playable);
        };
        auto owner = weak.lock();
        if (!owner) {
          cleanUp();
          return reject("E_CANCELLED", kModuleGone);
        }
        sendProgress(*owner, audioUrl, "transcribing");
        owner.reset();
        bool onDevice = recognizer->supportsOnDeviceRecognition();
        // The same answer serves as preference and as leave to fall back: with on-device support,
        // a failed attempt is repeated without that requirement; without it there is a single
        // attempt.
        runRecognition(weak, recognizer, playable, onDevice, onDevice, [=](auto result, std::optional<Error> error) {
          // Runs only after a possible second attempt, since that one reads the same file again.
          cleanUp();
          if (error) return reject("E_ASR", error->description, *error);
          // result can be dereferenced here, because runRecognition passes a null one only
          // together with an error.
          resolve(transcriptionResult(*result, modelId, startMs));
        });
      });
    });
  });
}

void LocalAsrModule::prepareAudioForCloud(const std::string& audioUrl, const Dictionary& headers,
                                          PromiseResolve resolve, PromiseReject reject) {
  downloadToTemp(audioUrl, readHeaders(headers), [resolve, reject](foundation::Result<LocalAudio> download) {
    if (!download) return reject("E_DOWNLOAD", download.error().description, download.error());
    // A downloaded file is not deleted, as the answer hands its path to the caller. For a local
    // input the paths are those of the original file.
    const URL& file = download.value().url;
    std::string path = file.path();
    auto attributes = FileManager::defaultManager().attributesOfItem(path);
    // Unreadable attributes give a size of 0 and do not fail the call.
    resolve(Dictionary{{"fileUri", file.absoluteString()},
                       {"filePath", path},
                       {"mimeType", "audio/mp4"},
                       {"fileName", file.lastPathComponent()},
                       {"sizeBytes", static_cast<double>(attributes ? attributes.value().size : 0)}});
  });
}

void LocalAsrModule::cleanupTempFile(const std::string& filePath, PromiseResolve resolve, PromiseReject) {
  std::string path = filePath;
  if (filePath.starts_with("file://")) {
    // The URL's path is used, since the file system calls need a plain path without the scheme.
    if (auto url = URL::parse(filePath)) path = url->path();
  }
  removeOwnTempFile(path);
  // True in every case, also when the file was missing or refused, so the caller cannot tell from
  // it that something was deleted.
  resolve(true);
}

namespace {

// Each selector has one label per parameter of its method, so a parameter added or removed there
// must be matched here.
const jshost::Binder kBinding{{
    .className = "LocalAsrModule",
    .create = [] { return std::make_shared<LocalAsrModule>(); },
    .methods =
        {
            jshost::method("getDeviceAsrProfile:rejecter:", &LocalAsrModule::getDeviceAsrProfile),
            jshost::method("getPluginStatus:rejecter:", &LocalAsrModule::getPluginStatus),
            jshost::method("downloadPlugin:url:expectedSha256:resolver:rejecter:", &LocalAsrModule::downloadPlugin),
            jshost::method("cancelPluginDownload:rejecter:", &LocalAsrModule::cancelPluginDownload),
            jshost::method("uninstallPlugin:resolver:rejecter:", &LocalAsrModule::uninstallPlugin),
            jshost::method("clearPartialDownload:resolver:rejecter:", &LocalAsrModule::clearPartialDownload),
            jshost::method("transcribeLocal:engineType:audioUrl:headers:options:resolver:rejecter:",
                           &LocalAsrModule::transcribeLocal),
            jshost::method("prepareAudioForCloud:headers:resolver:rejecter:", &LocalAsrModule::prepareAudioForCloud),
            jshost::method("cleanupTempFile:resolver:rejecter:", &LocalAsrModule::cleanupTempFile),
        },
}};

}  // namespace
}  // namespace vesk::device
