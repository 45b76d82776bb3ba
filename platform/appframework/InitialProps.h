// The host's initial properties, given on the command line as a JSON object.
#pragma once

#include <optional>
#include <string_view>

#include "jshost/Value.h"

namespace appframework {

// The object of a JSON text; none when the text is not a JSON object.
std::optional<jshost::Dictionary> parseInitialProps(std::string_view json);

}  // namespace appframework
