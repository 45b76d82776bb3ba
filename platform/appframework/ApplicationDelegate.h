// Stand-in for the application framework's application-delegate base: it is
// the application's delegate and fans every delegate call out to the
// framework's subscribers.
#pragma once

#include <memory>
#include <vector>

#include "appframework/AppDelegateSubscriber.h"
#include "uikit/UIApplicationDelegate.h"

namespace appframework {

class ApplicationDelegate : public uikit::UIApplicationDelegate {
 public:
  // Main thread only.
  void addSubscriber(std::shared_ptr<AppDelegateSubscriber> subscriber);

  // Every subscriber hears the launch; false when one of them refused it.
  bool didFinishLaunching(uikit::UIApplication& application,
                          const std::optional<uikit::LaunchOptions>& launchOptions) override;
  // Subscribers are asked in order until one handles it.
  bool openURL(uikit::UIApplication& application, const foundation::URL& url,
               const uikit::OpenURLOptions& options) override;
  bool continueUserActivity(uikit::UIApplication& application, const foundation::UserActivity& activity,
                            const uikit::RestorationHandler& restorationHandler) override;

 private:
  std::vector<std::shared_ptr<AppDelegateSubscriber>> subscribers_;
};

}  // namespace appframework
