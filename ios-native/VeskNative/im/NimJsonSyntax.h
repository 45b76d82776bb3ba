// Whether a text is one JSON document, checked in a single pass without
// building it or allocating (messages carry a custom part each, so a parser
// per message would cost more than the rest of the message).
//
// Same verdict as a strict JSON parser: a UTF-8 byte order mark may lead,
// blanks (space, tab, line feed, carriage return) may surround the value and
// its tokens, strings must be valid UTF-8 without control characters and
// with paired surrogate escapes, and a number that overflows a double is
// refused. A NUL byte after the document ends the text. No nesting limit.
#pragma once

#include <string_view>

namespace vesk::im::NimJsonSyntax {

// The whole text is a JSON document whose top level is an object or an array.
bool isObjectOrArray(std::string_view text);

}  // namespace vesk::im::NimJsonSyntax
