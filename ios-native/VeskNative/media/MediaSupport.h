// What the media modules share: asset options from JavaScript headers, the
// caches folder and a file's size.
#pragma once

#include <cstdint>
#include <optional>

#include "avfoundation/AVURLAsset.h"
#include "foundation/URL.h"
#include "jshost/Value.h"

namespace vesk::media {

// The headers go under the header option only when every value is text and
// there is at least one; one value of another kind drops them all. Never
// none: an empty dictionary at least.
avfoundation::AVURLAssetOptions assetOptionsWithHeaders(const jshost::Dictionary& headers);

// The user's caches folder; none while the container hides it.
std::optional<foundation::URL> cachesFolder();

// The item's own size in bytes (links not followed), 0 when it cannot be read.
std::int64_t fileSizeAt(const foundation::URL& url);

}  // namespace vesk::media
