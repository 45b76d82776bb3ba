// The application delegate: starts the JavaScript application "main" in a
// window over the main screen and forwards opened URLs and continued user
// activities to the framework's subscribers and the host's linking handler.
#pragma once

#include <memory>
#include <optional>

#include "HostFactoryDelegate.h"
#include "appframework/ApplicationDelegate.h"
#include "appframework/HostFactory.h"
#include "uikit/UIWindow.h"

class AppDelegate : public appframework::ApplicationDelegate {
 public:
  bool didFinishLaunching(uikit::UIApplication& application,
                          const std::optional<uikit::LaunchOptions>& launchOptions) override;
  bool openURL(uikit::UIApplication& application, const foundation::URL& url,
               const uikit::OpenURLOptions& options) override;
  bool continueUserActivity(uikit::UIApplication& application, const foundation::UserActivity& activity,
                            const uikit::RestorationHandler& restorationHandler) override;

  std::shared_ptr<uikit::UIWindow> window;
  std::shared_ptr<HostFactoryDelegate> hostFactoryDelegate;
  std::shared_ptr<appframework::HostFactory> hostFactory;
};
