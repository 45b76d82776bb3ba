/*
 * Creates sessions and their tasks, and hands the tasks to the shared loading engine, which runs
 * them. A task's state changes under its own mutex; the session's mutex guards the delegate, the
 * invalidation flags and the list of running tasks. taskStarted and taskEnded keep that list.
 * Invalidation cancels what is on it, and the delegate gets its last call only once the list is
 * empty.
 */
#include "foundation/URLSession.h"

#include <algorithm>
#include <atomic>

#include "VeskSettings.h"
#include "foundation/loading/Engine.h"
#include "foundation/loading/SessionRegistry.h"
#include "foundation/loading/TaskState.h"

namespace foundation {
namespace {

std::uint64_t nextTaskIdentifier() {
  // Atomic, because sessions on different threads draw from this one counter; identifiers start at
  // 1 and are unique across sessions.
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

}  // namespace

// Delegate defaults: follow redirects, allow responses, ignore the rest.
void URLSessionDelegate::didBecomeInvalid(const std::shared_ptr<URLSession>&, const std::optional<Error>&) {}
void URLSessionDelegate::willPerformHTTPRedirection(const std::shared_ptr<URLSession>&,
                                                    const std::shared_ptr<URLSessionTask>&, const HTTPURLResponse&,
                                                    URLRequest newRequest,
                                                    std::function<void(std::optional<URLRequest>)> completionHandler) {
  // The transfer waits for this answer, so even a default that has nothing to decide must call the
  // handler.
  completionHandler(std::move(newRequest));
}
void URLSessionDelegate::didReceiveResponse(const std::shared_ptr<URLSession>&,
                                            const std::shared_ptr<URLSessionDataTask>&,
                                            const std::shared_ptr<const URLResponse>&,
                                            std::function<void(URLSessionResponseDisposition)> completionHandler) {
  completionHandler(URLSessionResponseDisposition::allow);
}
void URLSessionDelegate::didReceiveData(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDataTask>&,
                                        const std::vector<std::uint8_t>&) {}
void URLSessionDelegate::didCompleteWithError(const std::shared_ptr<URLSession>&,
                                              const std::shared_ptr<URLSessionTask>&, const std::optional<Error>&) {}

URLSessionTask::URLSessionTask(std::unique_ptr<loading::TaskState> state) : state_(std::move(state)) {}
// Defined here, where TaskState is a complete type, because the unique_ptr member needs that to
// delete it.
URLSessionTask::~URLSessionTask() = default;
URLSessionDataTask::URLSessionDataTask(std::unique_ptr<loading::TaskState> state) : URLSessionTask(std::move(state)) {}
URLSessionDownloadTask::URLSessionDownloadTask(std::unique_ptr<loading::TaskState> state)
    : URLSessionTask(std::move(state)) {}

void URLSessionTask::resume() {
  {
    // The check and the change to running happen under one lock, so of two threads resuming the
    // same task only one starts it. The lock is released before the engine is called.
    std::lock_guard lock(state_->mutex);
    if (state_->state != State::suspended) return;
    state_->state = State::running;
  }
  loading::Engine::shared().start(shared_from_this());
}

void URLSessionTask::cancel() {
  State before;
  {
    std::lock_guard lock(state_->mutex);
    // The replaced state is remembered because it decides which engine call follows. Once the
    // state is canceling, a later resume or a second cancel returns early, so the task is not
    // handed over twice.
    before = state_->state;
    if (before == State::completed || before == State::canceling) return;
    state_->state = State::canceling;
  }
  // A task that never started ends through the engine as well, so that its
  // completion comes on the delegate queue like any other.
  if (before == State::suspended) {
    loading::Engine::shared().start(shared_from_this());
  } else {
    loading::Engine::shared().cancel(shared_from_this());
  }
}

URLSessionTask::State URLSessionTask::state() const {
  std::lock_guard lock(state_->mutex);
  return state_->state;
}

std::uint64_t URLSessionTask::taskIdentifier() const { return state_->identifier; }
// Returned by reference and without the lock, so the original request must not change once the
// task exists. currentRequest changes with redirects and is therefore copied under the lock.
const URLRequest& URLSessionTask::originalRequest() const { return state_->originalRequest; }

URLRequest URLSessionTask::currentRequest() const {
  std::lock_guard lock(state_->mutex);
  return state_->currentRequest;
}

std::shared_ptr<const URLResponse> URLSessionTask::response() const {
  std::lock_guard lock(state_->mutex);
  return state_->response;
}

std::optional<Error> URLSessionTask::error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
                       dispatch::QueuePtr delegateQueue, bool isShared)
    : configuration_(std::move(configuration)),
      delegateQueue_(delegateQueue
                         ? std::move(delegateQueue)
                         : dispatch::makeSerialQueue("foundation.urlsession.delegate", dispatch::QoS::defaultQoS)),
      isShared_(isShared),
      caFile_(vesk::settings::value("tls_ca_file")),
      delegate_(std::move(delegate)) {}

URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::shared() {
  // Initialised once even when several threads arrive together. Unlike the sessions from make,
  // this one is not added to the registry, and its isShared flag makes invalidateAndCancel return
  // at once.
  static auto* session = new std::shared_ptr<URLSession>(new URLSession(
      URLSessionConfiguration::defaultSessionConfiguration(), nullptr, nullptr, true));  // lives for the process
  return *session;
}

std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
                                             std::shared_ptr<URLSessionDelegate> delegate,
                                             dispatch::QueuePtr delegateQueue) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<URLSession> session(
      new URLSession(std::move(configuration), std::move(delegate), std::move(delegateQueue), false));
  // Paired with the remove in finishInvalidationIfIdle: the session stays registered until it has
  // been invalidated and its running tasks have ended.
  loading::SessionRegistry::shared().add(session);
  return session;
}

// The style travels as an int because URLSession.h does not declare TaskStyle. shared_from_this
// needs a session already owned by a shared_ptr, which shared and make provide. A new task is not
// yet on the running list; only taskStarted puts it there.
template <typename Task>
std::shared_ptr<Task> URLSession::makeTask(URLRequest request, int style, DataCompletion data,
                                           DownloadCompletion download) {
  auto state = std::make_unique<loading::TaskState>(static_cast<loading::TaskStyle>(style), nextTaskIdentifier(),
                                                    std::move(request), shared_from_this());
  state->dataCompletion = std::move(data);
  state->downloadCompletion = std::move(download);
  return std::make_shared<Task>(std::move(state));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(URLRequest request, DataCompletion completion) {
  return makeTask<URLSessionDataTask>(std::move(request), static_cast<int>(loading::TaskStyle::completionData),
                                      std::move(completion), nullptr);
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(URLRequest request) {
  return makeTask<URLSessionDataTask>(std::move(request), static_cast<int>(loading::TaskStyle::delegateData), nullptr,
                                      nullptr);
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTask(URLRequest request, DownloadCompletion completion) {
  return makeTask<URLSessionDownloadTask>(std::move(request), static_cast<int>(loading::TaskStyle::download), nullptr,
                                          std::move(completion));
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  // Copied under the lock because invalidation resets the member on the delegate queue; the copy
  // keeps the delegate alive for the caller.
  std::lock_guard lock(mutex_);
  return delegate_;
}

void URLSession::invalidateAndCancel() {
  std::vector<std::shared_ptr<URLSessionTask>> tasks;
  {
    std::unique_lock lock(mutex_);
    if (isShared_ || invalidated_) return;
    invalidated_ = true;
    for (auto& weak : running_) {
      // The list holds weak pointers, so a task that is already gone is skipped; the strong copies
      // keep the others alive until they are cancelled below.
      if (auto task = weak.lock()) tasks.push_back(std::move(task));
    }
    // With nothing running, no taskEnded call would follow to finish the invalidation, so it is
    // tried here too.
    finishInvalidationIfIdle(lock);
  }
  // Done after the session's mutex is released: an ending task needs that mutex in taskEnded, and
  // std::mutex cannot be locked twice by one thread.
  for (auto& task : tasks) task->cancel();
}

bool URLSession::taskStarted(const std::shared_ptr<URLSessionTask>& task) {
  std::lock_guard lock(mutex_);
  // Shares the mutex with invalidateAndCancel, so a starting task is either on the list that gets
  // cancelled or refused here; none slips between.
  if (invalidated_) return false;
  running_.push_back(task);
  return true;
}

void URLSession::taskEnded(const URLSessionTask* task) {
  std::unique_lock lock(mutex_);
  // The pointer serves only for comparing identity. Entries whose task is gone are swept out as
  // well, since they would keep the list from becoming empty.
  running_.erase(std::remove_if(running_.begin(), running_.end(),
                                [&](const std::weak_ptr<URLSessionTask>& weak) {
                                  auto held = weak.lock();
                                  return !held || held.get() == task;
                                }),
                 running_.end());
  finishInvalidationIfIdle(lock);
}

// Once invalidated and without running tasks: tell the delegate, let go of
// it, and leave the registry of live sessions, after everything queued.
void URLSession::finishInvalidationIfIdle(std::unique_lock<std::mutex>& lock) {
  if (!invalidated_ || invalidationDelivered_ || !running_.empty()) return;
  // Set before the mutex is released, so that another thread coming through here meanwhile cannot
  // post the last call a second time. With three tasks running at invalidation, the third
  // taskEnded gets this far.
  invalidationDelivered_ = true;
  lock.unlock();
  auto self = shared_from_this();
  delegateQueue_->async([self] {
    // The delegate is called without the mutex held, so it may call back into the session. It is
    // let go of only afterwards, and self keeps the session alive until the block has run.
    if (auto delegate = self->delegate()) delegate->didBecomeInvalid(self, std::nullopt);
    {
      std::lock_guard held(self->mutex_);
      self->delegate_.reset();
    }
    loading::SessionRegistry::shared().remove(self.get());
  });
  // Callers pass a held lock and get it back held.
  lock.lock();
}

}  // namespace foundation
