// The colour texts of the glass and AirPlay views' properties: "#RRGGBB",
// "#RRGGBBAA" or "rgba(r, g, b, a)" (channels out of 255, alpha as given).
#pragma once

#include <optional>
#include <string_view>

#include "uikit/CALayer.h"

namespace vesk::device {

// None for any other text, "transparent" included. Components are not
// clamped.
std::optional<uikit::UIColor> parseColor(std::string_view text);

}  // namespace vesk::device
