// The host's JavaScript runtime: Duktape on a thread of its own, with an
// event loop (calls answered by native code, events, timers) and a microtask
// queue for promise jobs. It gives ES5 bundles the globals of the host:
// NativeModules, NativeEventEmitter, Promise, setTimeout/clearTimeout,
// console, HostApplication, AppRegistry and UIManager.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "jshost/Bridge.h"
#include "jshost/Value.h"

namespace jshost {

namespace detail {
class JsLoop;
}  // namespace detail

struct JsRuntimeOptions {
  // Called once when the host is to end: the bundle called
  // HostApplication.exit, a termination signal arrived (status 0) or the
  // bundle could not be loaded (status 1). Runs on the thread that asked;
  // ending the process is the receiver's job.
  std::function<void(int status)> onExit;
  // SIGINT and SIGTERM end the host like HostApplication.exit(0) while the
  // runtime runs.
  bool exitOnTerminationSignals = false;
};

class JsRuntime {
 public:
  explicit JsRuntime(JsRuntimeOptions options = {});
  ~JsRuntime();
  JsRuntime(const JsRuntime&) = delete;
  JsRuntime& operator=(const JsRuntime&) = delete;

  // For BridgeOptions::eventSink: hands module events to the JavaScript
  // listeners. Events that arrive before start or after stop are dropped.
  EventSink eventSink() const;

  // Starts the JavaScript thread with the globals over `bridge`, which must
  // outlive the runtime. Once only.
  void start(Bridge& bridge);

  // Queued in call order on the JavaScript thread.
  // Evaluates the bundle file; when it cannot be read or compiled the
  // runtime says so on standard error and asks to exit with status 1.
  void loadBundle(std::string path);
  // AppRegistry.runApplication(appKey, parameters).
  void runApplication(std::string appKey, Dictionary parameters);

  // Stops running JavaScript and calls onExit once; any thread.
  void requestExit(int status);
  std::optional<int> exitStatus() const;

  // Ends the event loop and joins the JavaScript thread; not from that
  // thread. On the main thread the main queue keeps running meanwhile, since
  // JavaScript may be waiting on it.
  void stop();

 private:
  void run(Bridge& bridge);

  JsRuntimeOptions options_;
  std::shared_ptr<detail::JsLoop> loop_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  mutable std::mutex exitMutex_;
  std::optional<int> exitStatus_;
};

}  // namespace jshost
