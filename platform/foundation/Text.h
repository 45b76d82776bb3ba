// Foundation's text operations that the system's code uses on UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/Data.h"

namespace foundation {

// Removes Unicode white space and line breaks (the White_Space property)
// from both ends of UTF-8 text; bytes that are not UTF-8 stop the trimming.
std::string trimWhitespaceAndNewlines(std::string_view text);

// String(data:encoding: .utf8): none when the bytes are not well-formed UTF-8.
std::optional<std::string> stringFromUTF8Data(const Data& data);

}  // namespace foundation
