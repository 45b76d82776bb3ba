// Stand-in for the Speech framework, as far as the app calls it: the
// authorization request, a recogniser for a locale, the URL recognition
// request and its task, and the results with their best transcription.
// Recognition runs on the device, with pocketsphinx's US English model.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/URL.h"

namespace speech {

enum class SFSpeechRecognizerAuthorizationStatus { notDetermined, denied, restricted, authorized };

// The stand-in's own error domain: an unreadable file, or no word at all.
inline constexpr const char* kSpeechErrorDomain = "kAFAssistantErrorDomain";
inline constexpr int kSpeechErrorUnreadableAudio = 1101;
inline constexpr int kSpeechErrorNoSpeech = 1110;

struct SFTranscriptionSegment {
  std::string substring;
  double timestamp = 0;  // seconds from the start of the audio
  double duration = 0;   // seconds
};

struct SFTranscription {
  std::string formattedString;
  std::vector<SFTranscriptionSegment> segments;
};

struct SFSpeechRecognitionResult {
  bool isFinal = false;
  SFTranscription bestTranscription;
};

struct SFSpeechURLRecognitionRequest {
  explicit SFSpeechURLRecognitionRequest(foundation::URL audioURL) : url(std::move(audioURL)) {}
  foundation::URL url;
  bool shouldReportPartialResults = true;
  bool requiresOnDeviceRecognition = false;
  bool addsPunctuation = false;
};

using RecognitionHandler =
    std::function<void(std::shared_ptr<const SFSpeechRecognitionResult>, std::optional<foundation::Error>)>;

class SFSpeechRecognizer {
 public:
  // Any thread. The handler runs on a queue of the framework's own.
  static void requestAuthorization(std::function<void(SFSpeechRecognizerAuthorizationStatus)> handler);
  static SFSpeechRecognizerAuthorizationStatus authorizationStatus();

  // None when there is no recogniser for the locale (an identifier such as
  // "en-US").
  static std::shared_ptr<SFSpeechRecognizer> make(const std::string& localeIdentifier);

  const std::string& localeIdentifier() const { return locale_; }
  bool isAvailable() const;
  bool supportsOnDeviceRecognition() const;
  // Where the task's handler runs: the main queue.
  dispatch::QueuePtr queue() const { return dispatch::mainQueue(); }

  // The handler gets results (or an error) until one is final or an error
  // ends the task.
  void recognitionTask(const SFSpeechURLRecognitionRequest& request, RecognitionHandler handler);

  explicit SFSpeechRecognizer(std::string locale) : locale_(std::move(locale)) {}

 private:
  std::string locale_;
};

}  // namespace speech
