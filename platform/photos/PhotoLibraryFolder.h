// The library's folder under the container root: copies of the added image
// files and their index. Private to the Photos stand-in.
#pragma once

#include <vector>

#include "foundation/Result.h"
#include "foundation/URL.h"

namespace photos {

foundation::URL photoLibraryFolder();

// Adds every file or none: each must exist and be a PNG or a JPEG.
foundation::Result<void> addImageFiles(const std::vector<foundation::URL>& files);

}  // namespace photos
