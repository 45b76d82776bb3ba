// The transfer engine: one worker thread with one libcurl multi handle, one
// easy handle per transfer. Callers hand it tasks and cancels; it posts
// every callback to the task's session's delegate queue.
#pragma once

#include <functional>
#include <memory>

#include "foundation/URLSessionTask.h"

namespace foundation::loading {

class Engine {
 public:
  static Engine& shared();

  void start(std::shared_ptr<URLSessionTask> task);
  void cancel(std::shared_ptr<URLSessionTask> task);
  // The next download that would hand over a file ends without one.
  void endNextDownloadWithoutFile();

  struct Worker;

 private:
  Engine();
  Worker* worker_;
};

}  // namespace foundation::loading
