// Stand-in for MediaPlayer's artwork: a size to show it at and a handler
// that draws the image for a requested size. The lock screen is simulated,
// so the handler runs only when asked through image(). Shared objects,
// compared by identity.
#pragma once

#include <functional>
#include <memory>

#include "coreimage/CGGeometry.h"
#include "uikit/UIImage.h"

namespace mediaplayer {

using coreimage::CGSize;

class MPMediaItemArtwork {
 public:
  using RequestHandler = std::function<std::shared_ptr<uikit::UIImage>(CGSize requested)>;

  MPMediaItemArtwork(CGSize boundsSize, RequestHandler requestHandler)
      : boundsSize_(boundsSize), requestHandler_(std::move(requestHandler)) {}
  MPMediaItemArtwork(const MPMediaItemArtwork&) = delete;
  MPMediaItemArtwork& operator=(const MPMediaItemArtwork&) = delete;

  CGSize boundsSize() const { return boundsSize_; }
  // The handler's image for the size; none without a handler.
  std::shared_ptr<uikit::UIImage> image(CGSize size) const { return requestHandler_ ? requestHandler_(size) : nullptr; }

 private:
  CGSize boundsSize_;
  RequestHandler requestHandler_;
};

}  // namespace mediaplayer
