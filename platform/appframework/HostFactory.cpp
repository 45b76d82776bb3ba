/*
 * Runs a script application inside a window, from start to exit. Starting creates the runtime
 * first, then the bridge that sends events into it, then the root view, and only then loads the
 * bundle. An exit reported by the runtime comes back through the main queue to shutDown, which
 * takes the parts down and ends the application's main loop with the same status.
 */
#include "HostFactory.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "dispatch/Dispatch.h"
#include "foundation/ProcessInfo.h"
#include "uikit/UIApplication.h"
#include "uikit/UIApplicationMain.h"

namespace appframework {
namespace {

// The file URL of "--bundle PATH" among the process's arguments.
std::optional<std::string> bundleURLFromArguments() {
  const auto& arguments = foundation::ProcessInfo::processInfo().arguments();
  // The bound leaves room for a value, so a trailing "--bundle" without a path is ignored; the
  // first one with a path wins.
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] != "--bundle") continue;
    std::error_code error;
    auto path = std::filesystem::absolute(arguments[i + 1], error);
    if (error) return std::nullopt;
    return foundation::URL::fileURL(path.lexically_normal().string()).absoluteString();
  }
  return std::nullopt;
}

// A window that is shown joins the application's first scene.
void attachToFirstScene(const std::shared_ptr<uikit::UIWindow>& window) {
  auto& scenes = uikit::UIApplication::shared().connectedScenes();
  for (const auto& scene : scenes) {
    for (const auto& member : scene->windows) {
      if (member == window) return;
    }
  }
  if (!scenes.empty()) scenes.front()->windows.push_back(window);
}

}  // namespace

void HostFactory::startApplication(const std::string& moduleName, const std::shared_ptr<uikit::UIWindow>& window,
                                   std::optional<uikit::LaunchOptions> launchOptions) {
  launchOptions_ = std::move(launchOptions);
  jshost::JsRuntimeOptions runtimeOptions;
  // The factory owns the runtime that holds this callback, so a strong capture would keep both
  // alive forever. Queuing also keeps shutDown from stopping the runtime inside its own callback.
  runtimeOptions.onExit = [weak = weak_from_this()](int status) {
    dispatch::mainQueue()->async([weak, status] {
      if (auto self = weak.lock()) self->shutDown(status);
    });
  };
  runtimeOptions.exitOnTerminationSignals = true;
  runtime_ = std::make_unique<jshost::JsRuntime>(std::move(runtimeOptions));

  jshost::BridgeOptions bridgeOptions;
  bridgeOptions.bundleURL = bundleURLFromArguments();
  bridgeOptions.eventSink = runtime_->eventSink();
  bridge_ = std::make_unique<jshost::Bridge>(std::move(bridgeOptions));
  // Asked after the bridge exists, because a "--bundle" path travels in the bridge and takes
  // precedence over the packaged resource.
  std::optional<foundation::URL> bundleURL = delegate_->bundleURLForBridge(*bridge_);

  showRootView(window);
  runtime_->start(*bridge_);
  if (!bundleURL || !bundleURL->isFileURL()) {
    // There is no development server: only bundle files are run.
    std::fprintf(stderr, "no script bundle file to run\n");
    // The window and runtime are already up and nothing is returned to the caller, so failure
    // becomes an exit request with status 1.
    runtime_->requestExit(1);
    return;
  }
  runtime_->loadBundle(bundleURL->path());
  runtime_->runApplication(moduleName, {{"rootTag", jshost::kRootViewTag}});
}

void HostFactory::showRootView(const std::shared_ptr<uikit::UIWindow>& window) {
  rootView_ = std::make_shared<uikit::UIView>(window->bounds());
  auto controller = std::make_shared<uikit::UIViewController>();
  controller->setView(rootView_);
  window->setRootViewController(controller);
  bridge_->setRootView(rootView_);
  attachToFirstScene(window);
  window->makeKeyAndVisible();
}

void HostFactory::shutDown(int status) {
  // The bridge goes first, while the runtime behind its event sink is still running.
  bridge_->invalidate();
  runtime_->stop();
  uikit::endApplicationMain(status);
}

}  // namespace appframework
