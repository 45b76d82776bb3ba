// Foundation's text operations that the system's code uses on UTF-8 text.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Data.h"

namespace foundation {

// Removes Unicode white space and line breaks (the White_Space property)
// from both ends of UTF-8 text; bytes that are not UTF-8 stop the trimming.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Removes Foundation's `whitespaces` (tab and the Unicode space separators,
// not line breaks) from both ends of UTF-8 text.
std::string trimWhitespace(std::string_view text);

// Unicode lower case, in no particular language's rules.
std::string lowercased(std::string_view text);

// User-perceived characters (extended grapheme clusters) of UTF-8 text: an
// emoji with modifiers is one; an ill-formed byte sequence counts as one
// replacement character.
std::size_t graphemeCount(std::string_view text);

// Calls `visit` with the first code point of each extended grapheme cluster,
// in order; answers false when the text could not be segmented.
bool forEachGraphemeCluster(std::string_view text, const std::function<void(char32_t first)>& visit);

// String(data:encoding: .utf8): none when the bytes are not well-formed UTF-8.
std::optional<std::string> stringFromUTF8Data(const Data& data);

}  // namespace foundation
