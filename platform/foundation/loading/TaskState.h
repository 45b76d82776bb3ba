// What a task holds: its style, requests, completion and outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/URLSession.h"

namespace foundation::loading {

enum class TaskStyle { completionData, download, delegateData };

// The const members can be read from any thread without the mutex. The mutex is mutable so that
// code holding a const TaskState can still lock it.
struct TaskState {
  // Members are initialised in declaration order, so originalRequest copies the request before
  // currentRequest moves from it. Moving currentRequest above originalRequest in the class would
  // leave the original empty or unspecified.
  TaskState(TaskStyle taskStyle, std::uint64_t taskIdentifier, URLRequest request, std::shared_ptr<URLSession> owner)
      : style(taskStyle),
        identifier(taskIdentifier),
        originalRequest(request),
        session(std::move(owner)),
        currentRequest(std::move(request)) {}

  const TaskStyle style;
  const std::uint64_t identifier;
  const URLRequest originalRequest;
  const std::shared_ptr<URLSession> session;
  URLSession::DataCompletion dataCompletion;
  URLSession::DownloadCompletion downloadCompletion;

  mutable std::mutex mutex;
  URLSessionTask::State state = URLSessionTask::State::suspended;
  URLRequest currentRequest;
  std::shared_ptr<const URLResponse> response;
  std::optional<Error> error;
};

}  // namespace foundation::loading
