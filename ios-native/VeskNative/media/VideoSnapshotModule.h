// The JavaScript module "VideoSnapshot": the current frame of a video that
// plays in a native view, a bitmap of any native view, each kept as a PNG in
// a small cache folder and optionally added to the photo library, and JPEG
// thumbnails of videos by URL, kept in a persistent cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "avfoundation/AVURLAsset.h"
#include "coreimage/CIContext.h"
#include "foundation/URL.h"
#include "jshost/Module.h"
#include "jshost/Promise.h"
#include "jshost/Registry.h"

namespace vesk::media {

// Keeps the `maxFiles` most recently modified regular, non-hidden files of
// the folder (those whose lower-cased extension is `extensionFilter`, when
// given) and deletes the other ones. Errors are ignored.
void pruneCacheDirectory(const foundation::URL& folder, std::size_t maxFiles,
                         const std::optional<std::string>& extensionFilter);

// The snapshot file name for a hint at a time in milliseconds since 1970.
std::string snapshotFileName(std::string_view hint, std::int64_t milliseconds);

// The lower-case hexadecimal SHA-256 digest of the text's bytes.
std::string sha256Hex(std::string_view text);

// The request headers of a thumbnail's video.
avfoundation::HTTPHeaderFields thumbnailRequestHeaders(const foundation::URL& url);

class VideoSnapshotModule : public jshost::Module {
 public:
  VideoSnapshotModule();

  void captureVideoFrame(jshost::ViewTag viewTag, const std::string& filenameHint, jshost::PromiseResolve resolve,
                         jshost::PromiseReject reject);
  void captureViewBitmap(jshost::ViewTag viewTag, const std::string& filenameHint, bool saveToGallery,
                         jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  // Never rejects: every failure answers null.
  void extractVideoThumbnail(const std::string& videoUrl, jshost::PromiseResolve resolve, jshost::PromiseReject reject);

 private:
  void captureFrameOnMain(std::int64_t viewTag, const std::string& filenameHint, jshost::PromiseResolve resolve,
                          jshost::PromiseReject reject);
  void captureByTag(std::int64_t viewTag, const std::string& filenameHint, bool saveToGallery,
                    jshost::PromiseResolve resolve, jshost::PromiseReject reject);

  // Shared with the background work, which must not keep the module.
  std::shared_ptr<const coreimage::CIContext> ciContext_;
};

}  // namespace vesk::media
