// The Duktape heap with the host's globals, on the JavaScript thread only:
// it installs the prelude over the native functions, runs the event loop's
// tasks and the microtasks after each, and answers the natives' calls by
// asking the bridge.
#pragma once

#include <duktape.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jshost/Bridge.h"
#include "jshost/CallBatch.h"
#include "jshost/JsLoop.h"
#include "jshost/JsPromises.h"
#include "jshost/Promise.h"
#include "jshost/Value.h"

namespace jshost {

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
  void fireTimer(double id);

 private:
  // The prelude's functions that the loop calls, in the order of its answer.
  enum class Hook { fireTimer, listenersOf, emit, runApplication, count };
  // What a native method of a module made of its call.
  enum class CallOutcome { sent, promised, errorOnStack, failed };
  struct MethodRef {
    const Bridge::ModuleInfo* module;
    std::size_t index;
  };

  static JsEngine& current() { return *current_; }
  template <duk_ret_t (JsEngine::*Native)(duk_context*)>
  static duk_ret_t native(duk_context* ctx);
  // The function behind every method of NativeModules; its magic is the
  // method's place in `methods_`.
  static duk_ret_t methodEntry(duk_context* ctx);
  CallOutcome callMethod(duk_context* ctx, int id);
  void pushNatives();
  bool keepHooks();
  std::uint32_t takeSlot();

  // Calls the prelude's hook with what `pushArguments` pushed (it answers
  // their count, or -1 when pushing failed with the error on the stack) and
  // reports what it throws.
  template <class PushArguments>
  void callHook(Hook hook, PushArguments pushArguments);
  void reportUncaught();
  void run(Task& task) { task(*this); }
  // Runs of events and settlements, one item at a time.
  template <class Items, class TakeOne>
  void takeEach(const Items& items, TakeOne takeOne);
  void run(const Events& events);
  void deliverEvent(const ModuleEvent& event);
  // The prelude's array of the listeners of one module's event; it lives as
  // long as the heap. Null when the prelude failed to answer it.
  void* listenersOf(const std::string& moduleName, const std::string& eventName);
  void run(const Settlements& settlements);
  void settleCall(const Settlement& settlement);
  // Held calls go to their queues at the end of each task, and within a
  // long task once the oldest has waited this long.
  static constexpr dispatch::Duration kLongestCallHold = std::chrono::milliseconds(5);
  void flushCallsHeldTooLong();

  duk_ret_t nativeMethod(duk_context* ctx);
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

  static thread_local JsEngine* current_;

  JsRuntime& runtime_;
  Bridge& bridge_;
  std::shared_ptr<JsLoop> loop_;
  duk_context* ctx_;
  JsPromises promises_;
  // The hooks, kept reachable in the global stash.
  std::array<void*, static_cast<std::size_t>(Hook::count)> hooks_{};
  std::vector<MethodRef> methods_;
  // By module, then by event name.
  std::map<std::string, std::map<std::string, void*, std::less<>>, std::less<>> listenerLists_;
  CallBatch batch_;
  // The promises of calls not yet settled, by slot, in an array of the
  // global stash; freed slots are used again, so the array stays dense.
  void* pendingPromises_ = nullptr;
  std::vector<std::uint32_t> freeSlots_;
  std::uint32_t slotCount_ = 0;
  std::uint32_t lastSlot_ = 0;
  // What a native threw, kept here so that no C++ object is alive on the
  // stack while its TypeError is made.
  std::string failure_;
};

}  // namespace detail
}  // namespace jshost
