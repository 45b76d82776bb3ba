/*
 * Maps text to a file name with one regular expression, compiled on first use and kept for later
 * calls.
 */
#include "media/SafeFileNames.h"

#include "foundation/NSRegularExpression.h"

namespace vesk::media {

std::string replacingUnsafeNameCharacters(std::string_view name) {
  static const auto kUnsafe = foundation::NSRegularExpression::make("[^A-Za-z0-9._\\-\\u4e00-\\u9fff]").value();
  return kUnsafe.stringByReplacingMatches(name, "_");
}

}  // namespace vesk::media
