// The host that URL loading dials for a URL. libcurl reads the text again,
// and not always as URL does: it decodes escapes in a host, and it ends the
// user info at the first "@" where URL ends it at the last. Callers that
// check a host before a request compare it with this one.
#pragma once

#include <optional>
#include <string>

#include "foundation/URL.h"

namespace foundation {

// Lower case; none when libcurl cannot read the text or finds no host.
std::optional<std::string> hostURLLoadingDials(const URL& url);

}  // namespace foundation
