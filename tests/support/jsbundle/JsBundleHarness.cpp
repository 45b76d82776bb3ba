/*
 * Starts a JavaScript runtime and a bridge around one bundle and tears them down again. The
 * runtime comes first because the bridge's options need its event sink; the bundle loads last,
 * once bridge, root view and runtime are joined.
 */
#include "JsBundleHarness.h"

#include "dispatch/Dispatch.h"
#include "uikit/UIView.h"

namespace vesk::testing {

JsBundleHarness::JsBundleHarness(const std::string& source) { start(folder_.write("bundle.js", source)); }

JsBundleHarness::JsBundleHarness(const BundleFile& file) { start(file.path.string()); }

void JsBundleHarness::start(const std::string& path) {
  rootView_ = std::make_shared<uikit::UIView>();
  runtime_ = std::make_unique<jshost::JsRuntime>();
  jshost::BridgeOptions options;
  options.eventSink = runtime_->eventSink();
  bridge_ = std::make_unique<jshost::Bridge>(std::move(options));
  bridge_->setRootView(rootView_);
  runtime_->start(*bridge_);
  runtime_->loadBundle(path);
}

JsBundleHarness::~JsBundleHarness() {
  runtime_->stop();
  bridge_->invalidate();
  // Needs bridge_ still alive, since settle() finds the queues through it.
  settle();
  bridge_.reset();
}

std::optional<int> JsBundleHarness::waitForExit(std::chrono::milliseconds timeout) {
  dispatch::runMainUntil([&] { return runtime_->exitStatus().has_value(); }, timeout);
  settle();
  return runtime_->exitStatus();
}

void JsBundleHarness::settle() {
  // The empty block waits its turn behind work already queued there.
  for (const std::string& name : bridge_->moduleNames()) bridge_->module(name)->methodQueue->sync([] {});
  dispatch::drainMain();
}

}  // namespace vesk::testing
