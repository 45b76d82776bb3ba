// Stand-ins for Foundation's URL session tasks: shared objects compared by
// identity. A task does nothing until resumed; a running task lives until
// it completes, whoever holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/Error.h"
#include "foundation/URLRequest.h"
#include "foundation/URLResponse.h"

namespace foundation {

namespace loading {
struct TaskState;
class Engine;
}  // namespace loading

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
 public:
  enum class State { running, suspended, canceling, completed };

  virtual ~URLSessionTask();
  URLSessionTask(const URLSessionTask&) = delete;
  URLSessionTask& operator=(const URLSessionTask&) = delete;

  // Starts a suspended task; anything else is left as it is.
  void resume();
  // Ends the task with "cancelled" (-999) at once, also before it started;
  // a completed task stays as it ended.
  void cancel();

  State state() const;
  std::uint64_t taskIdentifier() const;
  const URLRequest& originalRequest() const;
  // The request of the hop under way: the last redirect's once followed.
  URLRequest currentRequest() const;
  // None before the response arrived.
  std::shared_ptr<const URLResponse> response() const;
  std::optional<Error> error() const;

 protected:
  explicit URLSessionTask(std::unique_ptr<loading::TaskState> state);

 private:
  std::unique_ptr<loading::TaskState> state_;
  friend class loading::Engine;
  friend class URLSession;
};

class URLSessionDataTask final : public URLSessionTask {
 public:
  explicit URLSessionDataTask(std::unique_ptr<loading::TaskState> state);
};

class URLSessionDownloadTask final : public URLSessionTask {
 public:
  explicit URLSessionDownloadTask(std::unique_ptr<loading::TaskState> state);
};

}  // namespace foundation
