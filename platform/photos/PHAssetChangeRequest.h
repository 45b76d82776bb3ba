// Stand-in for the Photos change request that creates an image asset.
#pragma once

#include <memory>
#include <vector>

#include "foundation/URL.h"

namespace photos {

class PHAssetChangeRequest {
 public:
  // Only inside a change block of PHPhotoLibrary::performChanges; null
  // elsewhere. The file is read when the change is applied.
  static std::shared_ptr<PHAssetChangeRequest> creationRequestForAssetFromImage(const foundation::URL& fileURL);

  const foundation::URL& fileURL() const { return fileURL_; }

  explicit PHAssetChangeRequest(foundation::URL fileURL) : fileURL_(std::move(fileURL)) {}

 private:
  foundation::URL fileURL_;
};

// The requests made by the change block running on this thread, for the
// library. Null outside a change block.
std::vector<std::shared_ptr<PHAssetChangeRequest>>*& currentChangeRequests();

}  // namespace photos
