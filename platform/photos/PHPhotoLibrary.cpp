/*
 * Keeps the authorization state under one mutex and runs handlers and changes on one serial queue,
 * so changes never overlap. A request is settled from the prepared answer or parked until
 * answerRequests. A change passes the access check, then any failure asked for by the controls,
 * and only then runs its block and applies the requests. Handlers run without the mutex held, so
 * they may call back into the library.
 */
#include "photos/PHPhotoLibrary.h"

#include <mutex>
#include <utility>
#include <vector>

#include "dispatch/Dispatch.h"
#include "photos/PHAssetChangeRequest.h"
#include "photos/PhotoLibraryFolder.h"
#include "photos/PhotosStandIn.h"

namespace photos {
namespace {

using Handler = std::function<void(PHAuthorizationStatus)>;

struct Access {
  std::mutex mutex;
  PHAuthorizationStatus status = PHAuthorizationStatus::notDetermined;
  PHAuthorizationStatus promptAnswer = PHAuthorizationStatus::authorized;
  bool hold = false;
  std::vector<Handler> pending;
  // Empty means no failure is due; true means fail with an error, false means fail without one.
  std::optional<bool> failNextChangeWithError;
};

// Never freed, so blocks still on the queue late in the process can use it.
Access& access() {
  static auto* instance = new Access();
  return *instance;
}

const dispatch::QueuePtr& libraryQueue() {
  static auto* queue =
      new dispatch::QueuePtr(dispatch::makeSerialQueue("photos.library", dispatch::QoS::userInitiated));
  return *queue;
}

void answerLater(Handler handler, PHAuthorizationStatus status) {
  if (handler) libraryQueue()->async([handler = std::move(handler), status] { handler(status); });
}

bool grantsAdding(PHAuthorizationStatus status) {
  return status == PHAuthorizationStatus::authorized || status == PHAuthorizationStatus::limited;
}

bool isAnswer(PHAuthorizationStatus status) { return grantsAdding(status) || status == PHAuthorizationStatus::denied; }

// The failure a control asked for, if any: with an error or without one.
std::optional<std::optional<foundation::Error>> takeChangeFailure() {
  std::lock_guard lock(access().mutex);
  // Taking the value also clears it, so asking several times before a change still fails just one.
  auto withError = std::exchange(access().failNextChangeWithError, std::nullopt);
  if (!withError) return std::nullopt;
  // The outer optional is set and the inner one empty, which means fail without an error.
  // Returning std::nullopt would mean no failure at all.
  if (!*withError) return std::optional<foundation::Error>();
  return foundation::Error{PHPhotosErrorDomain, PHPhotosErrorInvalid,
                           "The operation couldn’t be completed. (PHPhotosErrorDomain error -1.)"};
}

foundation::Result<void> apply(const std::function<void()>& changes) {
  std::vector<std::shared_ptr<PHAssetChangeRequest>> requests;
  // The list is a local, so the pointer must be cleared before this function returns. A request
  // made on another thread, or after the block has ended, gets null.
  currentChangeRequests() = &requests;
  if (changes) changes();
  currentChangeRequests() = nullptr;
  std::vector<foundation::URL> files;
  for (const auto& request : requests) files.push_back(request->fileURL());
  // An empty block, or one that made no requests, passes an empty list, which counts as success.
  return addImageFiles(files);
}

}  // namespace

PHPhotoLibrary& PHPhotoLibrary::shared() {
  static auto* library = new PHPhotoLibrary();
  return *library;
}

PHAuthorizationStatus PHPhotoLibrary::authorizationStatus(PHAccessLevel) {
  std::lock_guard lock(access().mutex);
  return access().status;
}

void PHPhotoLibrary::requestAuthorization(PHAccessLevel, std::function<void(PHAuthorizationStatus)> handler) {
  PHAuthorizationStatus status;
  {
    std::lock_guard lock(access().mutex);
    if (access().status == PHAuthorizationStatus::notDetermined) {
      if (access().hold) {
        // The handler stays unanswered and the status undetermined, so further requests are parked
        // as well.
        access().pending.push_back(std::move(handler));
        return;
      }
      // The first answer sticks: once this is denied, a later setPromptAnswer(authorized) has no
      // effect until the status is undetermined again.
      access().status = access().promptAnswer;
    }
    status = access().status;
  }
  answerLater(std::move(handler), status);
}

void PHPhotoLibrary::performChanges(
    std::function<void()> changes,
    std::function<void(bool success, std::optional<foundation::Error> error)> completion) {
  libraryQueue()->async([changes = std::move(changes), completion = std::move(completion)] {
    auto finish = [&](bool success, std::optional<foundation::Error> error) {
      if (completion) completion(success, std::move(error));
    };
    // Access is judged when the block runs, so a status change made after performChanges was
    // called still counts.
    if (!grantsAdding(PHPhotoLibrary::authorizationStatus(PHAccessLevel::addOnly))) {
      return finish(false, foundation::Error{PHPhotosErrorDomain, PHPhotosErrorAccessUserDenied,
                                             "The user has denied access to the photo library."});
    }
    // This comes after the access check, so a change refused for lack of access does not use up
    // the requested failure.
    if (auto failure = takeChangeFailure()) return finish(false, *failure);
    auto applied = apply(changes);
    if (!applied) return finish(false, applied.error());
    finish(true, std::nullopt);
  });
}

namespace standin {

void reset() {
  std::lock_guard lock(access().mutex);
  access().status = PHAuthorizationStatus::notDetermined;
  access().promptAnswer = PHAuthorizationStatus::authorized;
  access().hold = false;
  // Parked handlers are dropped without being called.
  access().pending.clear();
  access().failNextChangeWithError.reset();
}

void setStatus(PHAuthorizationStatus status) {
  std::lock_guard lock(access().mutex);
  access().status = status;
}

void setPromptAnswer(PHAuthorizationStatus answer) {
  // Any other status is ignored and the previous answer stays.
  if (!isAnswer(answer)) return;
  std::lock_guard lock(access().mutex);
  access().promptAnswer = answer;
}

void holdRequests(bool hold) {
  std::lock_guard lock(access().mutex);
  // Turning this off does not release the requests already parked; they still wait for
  // answerRequests.
  access().hold = hold;
}

std::size_t pendingRequests() {
  std::lock_guard lock(access().mutex);
  return access().pending.size();
}

void answerRequests(PHAuthorizationStatus answer) {
  std::vector<Handler> waiting;
  {
    std::lock_guard lock(access().mutex);
    access().status = answer;
    // Emptying the list in the same locked step as the status change means no handler is answered
    // twice.
    waiting = std::exchange(access().pending, {});
  }
  for (auto& handler : waiting) answerLater(std::move(handler), answer);
}

void failNextChange(bool withError) {
  std::lock_guard lock(access().mutex);
  access().failNextChangeWithError = withError;
}

foundation::URL libraryFolder() { return photoLibraryFolder(); }

}  // namespace standin
}  // namespace photos
