/*
 * Runs one JsEngine on a thread of its own and passes work to it through a loop that both sides
 * share. start() spawns the thread, run() installs the prelude and then stays in the loop, and a
 * prelude that fails becomes exit status 1. requestExit() only halts the loop and tells the owner,
 * while stop() also joins the thread.
 */
#include "JsRuntime.h"

#include "dispatch/Dispatch.h"
#include "jshost/Bridge.h"
#include "jshost/JsEngine.h"
#include "jshost/JsLoop.h"
#include "jshost/TerminationSignals.h"

namespace jshost {

using detail::JsEngine;

JsRuntime::JsRuntime(JsRuntimeOptions options)
    : options_(std::move(options)), loop_(std::make_shared<detail::JsLoop>()) {}

JsRuntime::~JsRuntime() { stop(); }

EventSink JsRuntime::eventSink() const {
  // The sink holds the loop, not the runtime, so a copy of it may outlive the runtime.
  return [loop = loop_](const std::string& moduleName, const std::string& eventName, const Value& body) {
    loop->post(detail::ModuleEvent{moduleName, eventName, body});
  };
}

void JsRuntime::start(Bridge& bridge) {
  if (thread_.joinable()) return;
  if (options_.exitOnTerminationSignals) detail::handleTerminationSignals(this);
  thread_ = std::thread([this, &bridge] { run(bridge); });
}

void JsRuntime::run(Bridge& bridge) {
  {
    JsEngine engine(*this, bridge, loop_);
    if (engine.installPrelude()) {
      engine.runLoop();
    } else {
      requestExit(1);
    }
  }
  // Set after the block above has destroyed the engine, so a waiting stop() keeps serving the main
  // queue through that teardown too.
  finished_ = true;
}

void JsRuntime::loadBundle(std::string path) {
  loop_->post([path = std::move(path)](JsEngine& engine) { engine.loadBundle(path); });
}

void JsRuntime::runApplication(std::string appKey, Dictionary parameters) {
  loop_->post([appKey = std::move(appKey), parameters = std::move(parameters)](JsEngine& engine) {
    engine.runApplication(appKey, parameters);
  });
}

void JsRuntime::requestExit(int status) {
  {
    std::lock_guard lock(exitMutex_);
    // The first status wins: after requestExit(0), a later requestExit(1) changes nothing and
    // calls nobody.
    if (exitStatus_) return;
    exitStatus_ = status;
  }
  // Outside the lock, because onExit may call exitStatus(), which takes the same non-recursive
  // mutex.
  loop_->halt();
  if (options_.onExit) options_.onExit(status);
}

std::optional<int> JsRuntime::exitStatus() const {
  std::lock_guard lock(exitMutex_);
  return exitStatus_;
}

void JsRuntime::stop() {
  detail::releaseTerminationSignals(this);
  loop_->halt();
  if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return;
  if (dispatch::isMainThread()) {
    while (!dispatch::runMainUntil([this] { return finished_.load(); }, std::chrono::seconds(1))) {
    }
  }
  thread_.join();
}

}  // namespace jshost
