/*
 * Recognises speech in audio files, either with a scripted answer for a locale or with the Sphinx
 * decoder and its model. A task is recorded under the state mutex, then queued on a single worker
 * thread, which reads the samples, decodes them and posts the outcome to the main queue.
 * Authorization takes a separate path: requests wait in the shared state until a status is
 * settled, and their handlers then run on a serial queue. Settings are copied when a task is
 * created, so later changes do not reach tasks already queued.
 */
#include "speech/SFSpeechRecognizer.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "avfoundation/AVAudioFile.h"
#include "foundation/FoundationStandIn.h"
#include "speech/SpeechStandIn.h"
#include "speech/internal/SphinxDecoder.h"

namespace speech {
namespace {

constexpr const char* kDefaultModelFolder = "/usr/share/pocketsphinx/model/en-us";
constexpr const char* kModelLocale = "en-US";
constexpr int kDecoderSampleRate = 16000;
// At the decoder's 16000 frames per second, one read covers one second of audio.
constexpr std::size_t kReadFrames = 16000;

using AuthorizationHandler = std::function<void(SFSpeechRecognizerAuthorizationStatus)>;

// The mutex guards all the other fields. It is not recursive, so code holding it must not call a
// function here that locks it again.
struct State {
  std::mutex mutex;
  SFSpeechRecognizerAuthorizationStatus status = SFSpeechRecognizerAuthorizationStatus::notDetermined;
  std::vector<AuthorizationHandler> pendingAuthorizations;
  std::vector<std::string> locales;
  std::vector<standin::TaskRecord> tasks;
  bool available = true;
  bool onDevice = true;
  std::string modelFolder = kDefaultModelFolder;
  std::map<std::string, standin::Script> scripts;
};

State& state() {
  static State value;
  return value;
}

dispatch::QueuePtr authorizationQueue() {
  static dispatch::QueuePtr queue = dispatch::makeSerialQueue("speech.authorization", dispatch::QoS::userInitiated);
  return queue;
}

// One thread runs the tasks, one at a time, in call order. At exit it stops
// after the task in hand and delivers nothing more.
class TaskWorker {
 public:
  static TaskWorker& shared() {
    static TaskWorker worker;
    return worker;
  }
  // The main queue is made first so that it outlives the worker.
  TaskWorker() : mainQueue_(dispatch::mainQueue()) {}
  // Jobs not yet started are dropped, while the one in hand runs to its end before the join
  // returns. The flag is set under the mutex so that the waiting thread cannot miss it.
  ~TaskWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void enqueue(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      jobs_.push_back(std::move(job));
      // The thread starts with the first job, so a process that never recognises anything has
      // none. Both the test and the start happen under the mutex, so two callers cannot start two
      // threads.
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
  }
  // Waits for the worker, not for the main queue: handlers already posted there may still be due.
  // A job must not call this, because it would wait for itself.
  void waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }
  // Keeps one decoder loaded and reuses it while the folder stays the same. The pointer belongs to
  // the worker and holds until a call with another folder, so it is for use within the current
  // job.
  internal::SphinxDecoder* decoder(const std::string& folder, std::optional<foundation::Error>& error) {
    if (!decoder_ || decoder_->folder() != folder) {
      // The old decoder goes before the new one loads, so two models are not held at once. After a
      // failed load nothing is cached, and the next task tries again.
      decoder_.reset();
      auto loaded = internal::SphinxDecoder::load(folder);
      if (!loaded) {
        error = loaded.error();
        return nullptr;
      }
      decoder_ = std::move(loaded).value();
    }
    return decoder_.get();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      // The job is taken out and busy_ set under one lock; otherwise waitUntilIdle could see an
      // empty queue while work was about to start.
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      // Unlocked while the job runs, so that others can enqueue, and because deliver takes this
      // same mutex through stopping().
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  dispatch::QueuePtr mainQueue_;
  std::unique_ptr<internal::SphinxDecoder> decoder_;  // worker thread only
  std::thread thread_;
};

// Drops the outcome once the worker is stopping. Otherwise the result moves into a shared constant
// object, which the posted block keeps alive until the handler has run.
void deliver(const RecognitionHandler& handler, std::optional<SFSpeechRecognitionResult> result,
             std::optional<foundation::Error> error) {
  if (TaskWorker::shared().stopping()) return;
  std::shared_ptr<const SFSpeechRecognitionResult> shared;
  if (result) shared = std::make_shared<const SFSpeechRecognitionResult>(std::move(*result));
  dispatch::mainQueue()->async([handler, shared, error] { handler(shared, error); });
}

// Opens the file as 16000 Hz mono and collects it whole in memory; an empty chunk marks the end.
// An error part-way discards the samples read so far.
foundation::Result<std::vector<std::int16_t>> readSamples(const foundation::URL& url) {
  auto file = avfoundation::AVAudioFile::open(url, kDecoderSampleRate, 1);
  if (!file) return file.error();
  std::vector<std::int16_t> samples;
  while (true) {
    auto chunk = file.value()->read(kReadFrames);
    if (!chunk) return chunk.error();
    if (chunk.value().empty()) return samples;
    samples.insert(samples.end(), chunk.value().begin(), chunk.value().end());
  }
}

// Runs on the worker thread and delivers exactly one outcome on each path. The audio is read
// first, so an unreadable file is reported without loading a model.
void recognise(const std::string& modelFolder, const foundation::URL& url, const RecognitionHandler& handler) {
  auto samples = readSamples(url);
  if (!samples) {
    deliver(handler, std::nullopt,
            foundation::Error{kSpeechErrorDomain, kSpeechErrorUnreadableAudio, samples.error().description});
    return;
  }
  std::optional<foundation::Error> loadError;
  auto* decoder = TaskWorker::shared().decoder(modelFolder, loadError);
  if (decoder == nullptr) {
    deliver(handler, std::nullopt, loadError);
    return;
  }
  auto result = decoder->decode(samples.value());
  if (!result) {
    deliver(handler, std::nullopt, result.error());
    return;
  }
  deliver(handler, std::move(result).value(), std::nullopt);
}

void settleAuthorization(SFSpeechRecognizerAuthorizationStatus status) {
  std::vector<AuthorizationHandler> handlers;
  {
    std::lock_guard lock(state().mutex);
    state().status = status;
    // The swap empties the waiting list in the same locked step that sets the status, so a handler
    // is taken once, and a request arriving later sees the new status.
    handlers.swap(state().pendingAuthorizations);
  }
  for (auto& handler : handlers) authorizationQueue()->async([handler, status] { handler(status); });
}

}  // namespace

void SFSpeechRecognizer::requestAuthorization(AuthorizationHandler handler) {
  SFSpeechRecognizerAuthorizationStatus status;
  {
    std::lock_guard lock(state().mutex);
    status = state().status;
    if (status == SFSpeechRecognizerAuthorizationStatus::notDetermined) {
      // Queued under the same lock as the status check, so an answer given in between cannot leave
      // this handler behind.
      state().pendingAuthorizations.push_back(std::move(handler));
    }
  }
  if (status != SFSpeechRecognizerAuthorizationStatus::notDetermined) {
    authorizationQueue()->async([handler = std::move(handler), status] { handler(status); });
    return;
  }
  // Reached only while undetermined, and with the mutex released, since answering locks it again.
  // With no prepared answer the handler stays queued until answerAuthorization is called.
  auto answer = foundation::standin::permissionPromptAnswer();
  if (answer != foundation::standin::PromptAnswer::none) {
    standin::answerAuthorization(answer == foundation::standin::PromptAnswer::grant);
  }
}

SFSpeechRecognizerAuthorizationStatus SFSpeechRecognizer::authorizationStatus() {
  std::lock_guard lock(state().mutex);
  return state().status;
}

// The locale is recorded even when null is returned. A script is enough for any locale; without
// one the identifier must be exactly "en-US" and the model folder must hold a model, so "en_US"
// gives null.
std::shared_ptr<SFSpeechRecognizer> SFSpeechRecognizer::make(const std::string& localeIdentifier) {
  std::lock_guard lock(state().mutex);
  state().locales.push_back(localeIdentifier);
  bool scripted = state().scripts.count(localeIdentifier) != 0;
  bool modelled = localeIdentifier == kModelLocale && internal::SphinxDecoder::hasModel(state().modelFolder);
  if (!scripted && !modelled) return nullptr;
  return std::make_shared<SFSpeechRecognizer>(localeIdentifier);
}

bool SFSpeechRecognizer::isAvailable() const {
  std::lock_guard lock(state().mutex);
  return state().available;
}

bool SFSpeechRecognizer::supportsOnDeviceRecognition() const {
  std::lock_guard lock(state().mutex);
  return state().onDevice;
}

void SFSpeechRecognizer::recognitionTask(const SFSpeechURLRecognitionRequest& request, RecognitionHandler handler) {
  standin::TaskRecord record{locale_, request.shouldReportPartialResults, request.requiresOnDeviceRecognition,
                             request.addsPunctuation};
  std::optional<standin::Script> script;
  std::string modelFolder;
  {
    std::lock_guard lock(state().mutex);
    state().tasks.push_back(record);
    // A script takes precedence over the model. It is copied here, so replacing it later does not
    // affect this task.
    if (auto found = state().scripts.find(locale_); found != state().scripts.end()) script = found->second;
    modelFolder = state().modelFolder;
  }
  if (script) {
    TaskWorker::shared().enqueue([script = std::move(*script), record, handler = std::move(handler)] {
      // The script runs on the worker thread and may report several times, for instance partial
      // results before a final one. The callback refers to the handler inside this job, so the
      // script must not keep it after returning.
      script(record,
             [&handler](std::optional<SFSpeechRecognitionResult> result, std::optional<foundation::Error> error) {
               deliver(handler, std::move(result), error);
             });
    });
    return;
  }
  TaskWorker::shared().enqueue(
      [modelFolder, url = request.url, handler = std::move(handler)] { recognise(modelFolder, url, handler); });
}

namespace standin {

// Changes the status alone: waiting handlers are not called, unlike with answerAuthorization.
void setAuthorizationStatus(SFSpeechRecognizerAuthorizationStatus status) {
  std::lock_guard lock(state().mutex);
  state().status = status;
}

std::size_t pendingAuthorizationRequests() {
  std::lock_guard lock(state().mutex);
  return state().pendingAuthorizations.size();
}

void answerAuthorization(bool granted) {
  settleAuthorization(granted ? SFSpeechRecognizerAuthorizationStatus::authorized
                              : SFSpeechRecognizerAuthorizationStatus::denied);
}

std::vector<std::string> requestedLocales() {
  std::lock_guard lock(state().mutex);
  return state().locales;
}

std::vector<TaskRecord> tasks() {
  std::lock_guard lock(state().mutex);
  return state().tasks;
}

void setRecognizerAvailable(bool available) {
  std::lock_guard lock(state().mutex);
  state().available = available;
}

void setSupportsOnDeviceRecognition(bool supported) {
  std::lock_guard lock(state().mutex);
  state().onDevice = supported;
}

// Affects tasks created from now on. An empty folder restores the default.
void setModelFolder(std::string folder) {
  std::lock_guard lock(state().mutex);
  state().modelFolder = folder.empty() ? kDefaultModelFolder : std::move(folder);
}

void scriptRecognizer(std::string locale, Script script) {
  std::lock_guard lock(state().mutex);
  state().scripts[std::move(locale)] = std::move(script);
}

void waitUntilIdle() { TaskWorker::shared().waitUntilIdle(); }

void reset() {
  // Waits before locking, because a running script may call functions here that need the mutex,
  // and holding it would then block both sides.
  waitUntilIdle();
  std::lock_guard lock(state().mutex);
  state().status = SFSpeechRecognizerAuthorizationStatus::notDetermined;
  // Waiting handlers are discarded without being called.
  state().pendingAuthorizations.clear();
  state().locales.clear();
  state().tasks.clear();
  state().available = true;
  state().onDevice = true;
  state().modelFolder = kDefaultModelFolder;
  state().scripts.clear();
}

}  // namespace standin
}  // namespace speech
