// Stand-in for UIKit's application delegate protocol: the calls the
// application makes on its delegate, on the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/URL.h"
#include "foundation/UserActivity.h"
#include "uikit/UIResponder.h"

namespace uikit {

class UIApplication;

// Keyed by the system's option key names; the stand-in carries text values.
using LaunchOptions = std::map<std::string, std::string>;
using OpenURLOptions = std::map<std::string, std::string>;
// Called with the objects that restore the continued activity, if any.
using RestorationHandler = std::function<void(const std::optional<std::vector<std::shared_ptr<UIResponder>>>&)>;

class UIApplicationDelegate : public UIResponder {
 public:
  // `launchOptions` is empty when the system gave none.
  virtual bool didFinishLaunching(UIApplication&, const std::optional<LaunchOptions>& launchOptions) {
    (void)launchOptions;
    return true;
  }
  virtual bool openURL(UIApplication&, const foundation::URL&, const OpenURLOptions&) { return false; }
  virtual bool continueUserActivity(UIApplication&, const foundation::UserActivity&, const RestorationHandler&) {
    return false;
  }
};

}  // namespace uikit
