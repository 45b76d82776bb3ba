// Text rules that the IM clients and modules apply to what JavaScript and the
// servers hand them: user-perceived characters (extended grapheme clusters),
// Unicode numeric characters and strict decimal integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::im::NimText {

bool isValidUtf8(std::string_view text);

// Extended grapheme clusters of UTF-8 text (an emoji with modifiers is one;
// an ill-formed byte sequence counts as one replacement character).
std::size_t graphemeCount(std::string_view text);

// True when the text is not empty and the first code point of every
// user-perceived character has a Unicode numeric type (a digit of any script,
// a fraction, a CJK numeral, ...).
bool isAllNumericCharacters(std::string_view text);

// The whole text as [+-]?[0-9]+ within 64 bits: no blanks, no other digits.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);

}  // namespace vesk::im::NimText
