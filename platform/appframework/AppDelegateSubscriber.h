// Stand-in for the application framework's delegate subscriber: a part of
// the framework that wants to hear what the application delegate hears.
#pragma once

#include <optional>

#include "uikit/UIApplicationDelegate.h"

namespace appframework {

class AppDelegateSubscriber {
 public:
  virtual ~AppDelegateSubscriber() = default;

  // False refuses the launch.
  virtual bool didFinishLaunching(uikit::UIApplication&, const std::optional<uikit::LaunchOptions>&) { return true; }
  // True when the subscriber handled it.
  virtual bool openURL(uikit::UIApplication&, const foundation::URL&, const uikit::OpenURLOptions&) { return false; }
  virtual bool continueUserActivity(uikit::UIApplication&, const foundation::UserActivity&,
                                    const uikit::RestorationHandler&) {
    return false;
  }
};

}  // namespace appframework
