// The host's own JavaScript, run before any bundle: a function of the
// native functions and the global object that installs the globals and
// answers the hooks the event loop calls.
#pragma once

#include <string_view>

namespace jshost::detail {

std::string_view jsPreludeSource();

}  // namespace jshost::detail
