// The Duktape heap with the host's globals, on the JavaScript thread only:
// it installs the prelude over the native functions, runs the event loop's
// tasks and the microtasks after each, and answers the natives' calls by
// asking the bridge.
#pragma once

#include <duktape.h>

#include <functional>
#include <memory>
#include <string>

#include "jshost/JsLoop.h"
#include "jshost/Promise.h"
#include "jshost/Value.h"

namespace jshost {

class Bridge;
class JsRuntime;

namespace detail {

class JsEngine {
 public:
  JsEngine(JsRuntime& runtime, Bridge& bridge, std::shared_ptr<JsLoop> loop);
  ~JsEngine();
  JsEngine(const JsEngine&) = delete;
  JsEngine& operator=(const JsEngine&) = delete;

  // False when the prelude failed; it said why on standard error.
  bool installPrelude();
  // Runs tasks until the loop halts.
  void runLoop();

  void loadBundle(const std::string& path);
  void runApplication(const std::string& appKey, const Dictionary& parameters);
  void emitEvent(const std::string& moduleName, const std::string& eventName, const Value& body);
  void settle(double callId, const PromiseOutcome& outcome);
  void fireTimer(double id);

 private:
  static JsEngine& current() { return *current_; }
  template <duk_ret_t (JsEngine::*Native)(duk_context*)>
  static duk_ret_t native(duk_context* ctx);
  void pushNatives();

  // Calls the prelude's hook with what `pushArguments` pushed (it answers
  // their count, or -1 when pushing failed with the error on the stack) and
  // reports what it throws; answers whether it returned normally.
  bool callHook(const char* name, const std::function<int()>& pushArguments = {});
  void reportUncaught();
  void runMicrotasks();

  duk_ret_t nativeCall(duk_context* ctx);
  duk_ret_t nativeAddListener(duk_context* ctx);
  duk_ret_t nativeRemoveListeners(duk_context* ctx);
  duk_ret_t nativePrint(duk_context* ctx);
  duk_ret_t nativeSetTimer(duk_context* ctx);
  duk_ret_t nativeExit(duk_context* ctx);
  duk_ret_t nativeModuleTable(duk_context* ctx);
  duk_ret_t nativeCreateView(duk_context* ctx);
  duk_ret_t nativeUpdateView(duk_context* ctx);
  duk_ret_t nativeAddToRootView(duk_context* ctx);
  duk_ret_t nativeRemoveView(duk_context* ctx);
  duk_ret_t nativeGetConstants(duk_context* ctx);
  duk_ret_t nativeNeedMicrotasks(duk_context* ctx);

  static thread_local JsEngine* current_;

  JsRuntime& runtime_;
  Bridge& bridge_;
  std::shared_ptr<JsLoop> loop_;
  duk_context* ctx_ = nullptr;
  // What a native threw, kept here so that no C++ object is alive on the
  // stack while its TypeError is made.
  std::string failure_;
  // Set by the prelude when jobs or rejections wait for the microtask run.
  bool microtasksDue_ = false;
};

}  // namespace detail
}  // namespace jshost
