/*
 * Brings the application up and routes what the system hands it later. Launch builds the factory
 * delegate, the factory and the window, stores them in members that keep them alive, and starts
 * the script before the framework's subscribers hear of the launch. An opened URL reaches the
 * linking handler only when no subscriber took it, while a continued activity goes to both.
 */
#include "AppDelegate.h"

#include "appframework/GeneratedDependencyProvider.h"
#include "appframework/LinkingHandler.h"
#include "uikit/UIApplicationMain.h"

namespace {
const uikit::DelegateClass<AppDelegate> kAppDelegateClass{"AppDelegate"};
}

bool AppDelegate::didFinishLaunching(uikit::UIApplication& application,
                                     const std::optional<uikit::LaunchOptions>& launchOptions) {
  auto delegate = std::make_shared<HostFactoryDelegate>();
  // Shared ownership is required: startApplication calls weak_from_this for its exit callback.
  auto factory = std::make_shared<appframework::HostFactory>(delegate);
  delegate->dependencyProvider = std::make_shared<appframework::GeneratedDependencyProvider>();
  hostFactoryDelegate = delegate;
  hostFactory = factory;
  window = std::make_shared<uikit::UIWindow>(uikit::UIScreen::mainBounds());
  factory->startApplication("main", window, launchOptions);
  return appframework::ApplicationDelegate::didFinishLaunching(application, launchOptions);
}

bool AppDelegate::openURL(uikit::UIApplication& application, const foundation::URL& url,
                          const uikit::OpenURLOptions& options) {
  if (appframework::ApplicationDelegate::openURL(application, url, options)) return true;
  return appframework::LinkingHandler::openURL(application, url, options);
}

bool AppDelegate::continueUserActivity(uikit::UIApplication& application, const foundation::UserActivity& activity,
                                       const uikit::RestorationHandler& restorationHandler) {
  // Both calls finish before their results are combined; joining them directly with || would skip
  // the subscribers whenever the linking handler returned true.
  bool linked = appframework::LinkingHandler::continueUserActivity(
      application, activity,
      [restorationHandler](const auto& restorableObjects) { restorationHandler(restorableObjects); });
  bool subscribed = appframework::ApplicationDelegate::continueUserActivity(application, activity, restorationHandler);
  return linked || subscribed;
}
