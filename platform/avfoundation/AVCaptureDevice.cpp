/*
 * Keeps one authorization status per media type, and the completions of requests still waiting for
 * the person, in a single table under one mutex. A request either finds or settles a status and
 * has its completion dispatched, or is parked until answer() settles the type. Completions run
 * from a dispatch queue with the mutex released, so they may call back into these functions.
 */
#include "avfoundation/AVCaptureDevice.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "avfoundation/AVFoundationStandIn.h"
#include "dispatch/Dispatch.h"
#include "foundation/FoundationStandIn.h"

namespace avfoundation {
namespace {

using Completion = std::function<void(bool)>;

// A type missing from statuses counts as not determined, so clearing the map is enough to return
// to the initial state.
struct Access {
  std::mutex mutex;
  std::map<AVMediaType, AVAuthorizationStatus> statuses;
  std::map<AVMediaType, std::vector<Completion>> pending;
};

// Allocated once and never destroyed, so threads still running at process exit can use it.
Access& access() {
  static auto* instance = new Access();
  return *instance;
}

// The caller must hold the mutex. It is not recursive, so code already under the lock uses this
// instead of authorizationStatus().
AVAuthorizationStatus statusLocked(AVMediaType type) {
  auto found = access().statuses.find(type);
  return found == access().statuses.end() ? AVAuthorizationStatus::notDetermined : found->second;
}

void complete(Completion completion, bool granted) {
  dispatch::globalQueue(dispatch::QoS::userInitiated)->async([completion = std::move(completion), granted] {
    completion(granted);
  });
}

}  // namespace

AVAuthorizationStatus AVCaptureDevice::authorizationStatus(AVMediaType type) {
  std::lock_guard lock(access().mutex);
  return statusLocked(type);
}

void AVCaptureDevice::requestAccess(AVMediaType type, std::function<void(bool granted)> completion) {
  AVAuthorizationStatus status;
  {
    std::lock_guard lock(access().mutex);
    status = statusLocked(type);
    if (status == AVAuthorizationStatus::notDetermined) {
      // The person answers the prompt, when the app says how.
      auto answer = foundation::standin::permissionPromptAnswer();
      if (answer == foundation::standin::PromptAnswer::none) {
        // The status stays not determined here, so later requests for the type also consult the
        // prompt answer and may join the queue.
        access().pending[type].push_back(std::move(completion));
        return;
      }
      status = answer == foundation::standin::PromptAnswer::grant ? AVAuthorizationStatus::authorized
                                                                  : AVAuthorizationStatus::denied;
      access().statuses[type] = status;
    }
  }
  complete(std::move(completion), status == AVAuthorizationStatus::authorized);
}

namespace standin {

void reset() {
  std::lock_guard lock(access().mutex);
  access().statuses.clear();
  access().pending.clear();
}

void setStatus(AVMediaType type, AVAuthorizationStatus status) {
  std::lock_guard lock(access().mutex);
  access().statuses[type] = status;
}

std::size_t pendingRequests(AVMediaType type) {
  std::lock_guard lock(access().mutex);
  return access().pending[type].size();
}

void answer(AVMediaType type, bool granted) {
  std::vector<Completion> waiting;
  {
    std::lock_guard lock(access().mutex);
    access().statuses[type] = granted ? AVAuthorizationStatus::authorized : AVAuthorizationStatus::denied;
    // Taking the list and leaving an empty one under the lock means that no completion is handed
    // to two answers.
    waiting = std::exchange(access().pending[type], {});
  }
  for (Completion& completion : waiting) complete(std::move(completion), granted);
}

}  // namespace standin
}  // namespace avfoundation
