// Duktape keeps strings as CESU-8 (surrogate pairs as two 3-byte sequences)
// and lets JavaScript hold lone surrogates; native code gets valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace jshost::detail {

// Pairs of surrogates become one character; lone surrogates and malformed
// sequences become U+FFFD.
std::string utf8FromDuktape(std::string_view text);
// The other way: characters beyond the BMP become surrogate pairs, so that
// JavaScript sees the string it would have written; malformed sequences
// become U+FFFD.
std::string duktapeFromUtf8(std::string_view text);

}  // namespace jshost::detail
