/*
 * Passes launch, URL and activity calls to the subscribers in the order they were added. Launch
 * visits the whole list and combines the answers, whereas the other two stop at the first true, so
 * an earlier subscriber can keep later ones from hearing a call.
 */
#include "ApplicationDelegate.h"

namespace appframework {

void ApplicationDelegate::addSubscriber(std::shared_ptr<AppDelegateSubscriber> subscriber) {
  subscribers_.push_back(std::move(subscriber));
}

bool ApplicationDelegate::didFinishLaunching(uikit::UIApplication& application,
                                             const std::optional<uikit::LaunchOptions>& launchOptions) {
  bool accepted = true;
  for (const auto& subscriber : subscribers_) {
    // The call stands left of && so that it runs even after a refusal: answers true, false, true
    // still make three calls and give false.
    accepted = subscriber->didFinishLaunching(application, launchOptions) && accepted;
  }
  return accepted;
}

bool ApplicationDelegate::openURL(uikit::UIApplication& application, const foundation::URL& url,
                                  const uikit::OpenURLOptions& options) {
  for (const auto& subscriber : subscribers_) {
    if (subscriber->openURL(application, url, options)) return true;
  }
  return false;
}

bool ApplicationDelegate::continueUserActivity(uikit::UIApplication& application,
                                               const foundation::UserActivity& activity,
                                               const uikit::RestorationHandler& restorationHandler) {
  for (const auto& subscriber : subscribers_) {
    if (subscriber->continueUserActivity(application, activity, restorationHandler)) return true;
  }
  return false;
}

}  // namespace appframework
