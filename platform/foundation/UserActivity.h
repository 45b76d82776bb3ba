// Stand-in for Foundation's user activity: what the system hands an app to
// continue, such as a web page the user was browsing.
#pragma once

#include <optional>
#include <string>

#include "foundation/URL.h"

namespace foundation {

inline constexpr const char* kUserActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

struct UserActivity {
  std::string activityType;
  std::optional<URL> webpageURL;
};

}  // namespace foundation
