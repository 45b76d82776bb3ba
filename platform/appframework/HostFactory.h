// Stand-in for the host's factory: it starts a JavaScript application in a
// window. It creates the bridge (whose bundle URL the command-line option
// "--bundle PATH" sets), asks its delegate for the bundle, puts the root view
// into the window's root view controller, shows the window, and runs the
// bundle and the application in the JavaScript runtime. When the bundle asks
// to exit, the host invalidates every module, stops the runtime and ends
// UIApplicationMain with the status.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "appframework/FactoryDelegate.h"
#include "jshost/Bridge.h"
#include "jshost/JsRuntime.h"
#include "uikit/UIApplicationDelegate.h"
#include "uikit/UIWindow.h"

namespace appframework {

class HostFactory : public std::enable_shared_from_this<HostFactory> {
 public:
  explicit HostFactory(std::shared_ptr<FactoryDelegate> delegate) : delegate_(std::move(delegate)) {}
  HostFactory(const HostFactory&) = delete;
  HostFactory& operator=(const HostFactory&) = delete;

  // Main thread; once.
  void startApplication(const std::string& moduleName, const std::shared_ptr<uikit::UIWindow>& window,
                        std::optional<uikit::LaunchOptions> launchOptions);

  const std::shared_ptr<FactoryDelegate>& delegate() const { return delegate_; }
  // Empty until the application started.
  jshost::Bridge* bridge() const { return bridge_.get(); }
  const std::shared_ptr<uikit::UIView>& rootView() const { return rootView_; }
  const std::optional<uikit::LaunchOptions>& launchOptions() const { return launchOptions_; }

 private:
  void showRootView(const std::shared_ptr<uikit::UIWindow>& window);
  void shutDown(int status);

  std::shared_ptr<FactoryDelegate> delegate_;
  std::optional<uikit::LaunchOptions> launchOptions_;
  std::shared_ptr<uikit::UIView> rootView_;
  std::unique_ptr<jshost::Bridge> bridge_;
  // Runs JavaScript over bridge_, so it is declared after it and ends first.
  std::unique_ptr<jshost::JsRuntime> runtime_;
};

}  // namespace appframework
