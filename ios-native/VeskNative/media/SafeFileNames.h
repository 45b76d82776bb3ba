// The character rule of file names made from user text for snapshots and
// clips: ASCII letters and digits, ".", "_", "-" and the ideographs U+4E00 to
// U+9FFF stay; every other character (per code point) becomes one "_".
#pragma once

#include <string>
#include <string_view>

namespace vesk::media {

std::string replacingUnsafeNameCharacters(std::string_view name);

}  // namespace vesk::media
