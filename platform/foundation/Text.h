// Foundation's text operations that the system's code uses on UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace foundation {

// Removes Unicode white space and line breaks (the White_Space property)
// from both ends of UTF-8 text; bytes that are not UTF-8 stop the trimming.
std::string trimWhitespaceAndNewlines(std::string_view text);

// UTF-8 text in lower case by Unicode's full case mapping, in no particular
// language (as Foundation's lowercased()).
std::string lowercased(std::string_view text);

}  // namespace foundation
