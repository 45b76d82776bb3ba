// Foundation's base64: the standard alphabet with "=" padding, no line
// breaks, both ways.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/Data.h"

namespace foundation {

std::string base64EncodedString(const Data& data);

// As Data(base64Encoded:) without options: only the alphabet, "=" only as
// the last one or two characters, and a length that is a multiple of 4. No
// white space is skipped. Anything else answers nothing.
std::optional<Data> dataFromBase64Encoded(std::string_view text);

}  // namespace foundation
