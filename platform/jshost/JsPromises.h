// The promise core of the JavaScript heap, native because the interpreter
// is slow at it: pending promises, then, settling with thenable adoption,
// the microtask queue and the tracking of rejections no handler took. The
// prelude builds the rest of Promise on it (the constructor, resolve, reject,
// all) and supplies the adoption job and the rejection report.
//
// A promise is an object of Promise.prototype with hidden properties: its
// state (with a bit for "a handler was attached") and its value, which while
// it is pending holds the derived promises of its reactions; a derived
// promise carries the handlers of its reaction. Few objects per then keep the
// collector's work small.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <functional>

namespace jshost::detail {

class JsPromises {
 public:
  // `stopped` answers whether the host is exiting: no job runs then.
  // `report` reports the error on top of the stack.
  JsPromises(duk_context* ctx, std::function<bool()> stopped, std::function<void()> report);
  ~JsPromises();
  JsPromises(const JsPromises&) = delete;
  JsPromises& operator=(const JsPromises&) = delete;

  // Adds the prelude's promise functions to the object at `natives`.
  void putNatives(duk_idx_t natives);
  // Pushes a new pending promise.
  void pushPending();
  // [promise, value] -> []: resolves the promise with the value.
  void resolveTop();
  // [promise, message, code] -> []: rejects the promise with an Error.
  void rejectTopWithError();
  // Runs the jobs until none is left, then reports the rejections no
  // handler took; a job that throws is reported and the next still runs.
  void runJobs();

 private:
  static duk_ret_t nativeThen(duk_context* ctx);
  static duk_ret_t nativePending(duk_context* ctx);
  static duk_ret_t nativeInit(duk_context* ctx);
  static duk_ret_t nativeResolve(duk_context* ctx);
  static duk_ret_t nativeReject(duk_context* ctx);
  static duk_ret_t nativeUse(duk_context* ctx);
  static duk_ret_t resolveCall(duk_context* ctx, void* self);
  static duk_ret_t rejectCall(duk_context* ctx, void* self);
  static duk_ret_t runJob(duk_context* ctx, void* self);

  void resolve(duk_idx_t promise);
  void settle(duk_idx_t promise, int state);
  void addReaction(duk_idx_t promise, duk_idx_t derived);
  void enqueue(duk_idx_t first, duk_idx_t second, duk_idx_t third);
  void noteUnhandled(duk_idx_t promise);
  void reportUnhandled();
  void finish(duk_int_t result);
  void* keep(const char* key);

  static thread_local JsPromises* current_;

  duk_context* ctx_;
  std::function<bool()> stopped_;
  std::function<void()> report_;
  // Kept reachable in the global stash.
  void* prototype_ = nullptr;
  void* adopt_ = nullptr;
  void* reportRejection_ = nullptr;
  // Three values a job (see enqueue).
  void* jobs_ = nullptr;
  std::uint32_t nextJob_ = 0;
  std::uint32_t jobsEnd_ = 0;
  // Promises rejected while no handler was attached.
  void* unhandled_ = nullptr;
  std::uint32_t unhandledCount_ = 0;
};

}  // namespace jshost::detail
