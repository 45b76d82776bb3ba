// The host's own JavaScript, prelude.js, embedded at build time.
#pragma once

#include <string_view>

namespace jshost::detail {

std::string_view jsPreludeSource();

}  // namespace jshost::detail
