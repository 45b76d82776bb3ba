// Foundation's Data(contentsOf:) and Data.write(to:options:) for file URLs.
#pragma once

#include <cstddef>

#include "foundation/CocoaError.h"
#include "foundation/Data.h"
#include "foundation/Result.h"
#include "foundation/URL.h"

namespace foundation {

// The whole file, refused (263) when it holds more than `maxBytes`; a URL that
// is not a file URL is refused (262).
Result<Data> dataContentsOf(const URL& url, std::size_t maxBytes);

enum class DataWriting { plain, atomic };

// An atomic write goes to a hidden temporary file in the same folder, is
// synced, then renamed over the destination: readers see the old or the new
// content, and a failure leaves the old file and no temporary file.
Result<void> writeData(const Data& data, const URL& url, DataWriting writing);

}  // namespace foundation
