// The JavaScript module "VeskSafari": opens a web page in the in-app browser
// over whatever the user sees, optionally tinted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jshost/Module.h"
#include "jshost/Promise.h"
#include "uikit/CALayer.h"

namespace vesk::device {

class VeskSafariModule : public jshost::Module {
 public:
  void openUrl(const std::string& urlString, const std::string& tintColorHex, jshost::PromiseResolve resolve,
               jshost::PromiseReject reject);
};

// The browser's tint: an optional "#" and exactly six hex digits, opaque.
std::optional<uikit::UIColor> parseHexColor(std::string_view text);

}  // namespace vesk::device
