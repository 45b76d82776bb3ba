// Controls of the Speech framework stand-in, for tests and the development
// runner. An authorization request that finds the status not determined is
// answered at once when foundation::standin::permissionPromptAnswer() says
// how, and waits for answerAuthorization() otherwise.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "speech/SFSpeechRecognizer.h"

namespace speech::standin {

void setAuthorizationStatus(SFSpeechRecognizerAuthorizationStatus status);
std::size_t pendingAuthorizationRequests();
// The person answers every pending request: authorized or denied.
void answerAuthorization(bool granted);

// Every locale a recogniser was asked for, in call order.
std::vector<std::string> requestedLocales();

struct TaskRecord {
  std::string locale;
  bool shouldReportPartialResults = false;
  bool requiresOnDeviceRecognition = false;
  bool addsPunctuation = false;
};
// Every task started, real or scripted, in call order.
std::vector<TaskRecord> tasks();

void setRecognizerAvailable(bool available);
void setSupportsOnDeviceRecognition(bool supported);
// Where the en-US model is looked for (the Debian package's folder unless
// set; empty restores it).
void setModelFolder(std::string folder);

// A scripted recogniser for the locale: each task calls `script` on a worker
// thread with the task's flags and a `send` that delivers to the task's
// handler on the recogniser's queue, as often as the script likes.
using Send = std::function<void(std::optional<SFSpeechRecognitionResult>, std::optional<foundation::Error>)>;
using Script = std::function<void(const TaskRecord&, const Send&)>;
void scriptRecognizer(std::string locale, Script script);

// Blocks until no task is queued or running (handlers may still be queued on
// the main queue).
void waitUntilIdle();

// Status not determined, no request pending, logs empty, recognisers
// available with on-device support, the default model folder, no script.
void reset();

}  // namespace speech::standin
