/*
 * Collects the requests of a change block in a list that the library installs for the current
 * thread.
 */
#include "photos/PHAssetChangeRequest.h"

namespace photos {

// Returns the pointer by reference so that the library can install and clear it.
std::vector<std::shared_ptr<PHAssetChangeRequest>>*& currentChangeRequests() {
  thread_local std::vector<std::shared_ptr<PHAssetChangeRequest>>* requests = nullptr;
  return requests;
}

std::shared_ptr<PHAssetChangeRequest> PHAssetChangeRequest::creationRequestForAssetFromImage(
    const foundation::URL& fileURL) {
  auto* requests = currentChangeRequests();
  if (!requests) return nullptr;
  auto request = std::make_shared<PHAssetChangeRequest>(fileURL);
  requests->push_back(request);
  return request;
}

}  // namespace photos
