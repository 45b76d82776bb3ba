#include "JsPromises.h"

#include <utility>

// Every function here runs Duktape calls that may unwind with longjmp, so
// none holds a C++ object with a destructor on its stack.
namespace jshost::detail {
namespace {

constexpr int kPending = 0;
constexpr int kFulfilled = 1;
constexpr int kRejected = 2;
constexpr int kStateBits = 3;
constexpr int kHandled = 4;
constexpr int kJobFields = 3;

void getState(duk_context* ctx, duk_idx_t promise) {
  duk_get_prop_literal(ctx, promise, DUK_HIDDEN_SYMBOL("promiseState"));
}

void putState(duk_context* ctx, duk_idx_t promise, int state) {
  promise = duk_normalize_index(ctx, promise);
  duk_push_int(ctx, state);
  duk_put_prop_literal(ctx, promise, DUK_HIDDEN_SYMBOL("promiseState"));
}

void getValue(duk_context* ctx, duk_idx_t promise) {
  duk_get_prop_literal(ctx, promise, DUK_HIDDEN_SYMBOL("promiseValue"));
}

// Pops the value on top into the promise.
void putValue(duk_context* ctx, duk_idx_t promise) {
  duk_put_prop_literal(ctx, promise, DUK_HIDDEN_SYMBOL("promiseValue"));
}

// A derived promise carries the handlers of its reaction until it runs.
void getHandler(duk_context* ctx, duk_idx_t derived, int state) {
  if (state == kFulfilled)
    duk_get_prop_literal(ctx, derived, DUK_HIDDEN_SYMBOL("promiseOnFulfilled"));
  else
    duk_get_prop_literal(ctx, derived, DUK_HIDDEN_SYMBOL("promiseOnRejected"));
}

// Pops the handler on top into the derived promise.
void putHandler(duk_context* ctx, duk_idx_t derived, int state) {
  if (state == kFulfilled)
    duk_put_prop_literal(ctx, derived, DUK_HIDDEN_SYMBOL("promiseOnFulfilled"));
  else
    duk_put_prop_literal(ctx, derived, DUK_HIDDEN_SYMBOL("promiseOnRejected"));
}

// Pushes the handler for `state` and drops both from the derived promise.
void takeHandler(duk_context* ctx, duk_idx_t derived, int state) {
  int other = state == kFulfilled ? kRejected : kFulfilled;
  getHandler(ctx, derived, other);
  bool held = duk_is_function(ctx, -1);
  duk_pop(ctx);
  if (held) {
    duk_push_undefined(ctx);
    putHandler(ctx, derived, other);
  }
  getHandler(ctx, derived, state);
  if (duk_is_function(ctx, -1)) {
    duk_push_undefined(ctx);
    putHandler(ctx, derived, state);
  }
}

// Pushes an error without the C source's place in its stack.
void pushError(duk_context* ctx, duk_errcode_t code, const char* message) {
  duk_push_error_object_raw(ctx, code, nullptr, 0, "%s", message);
}

duk_ret_t getThen(duk_context* ctx, void*) {
  duk_get_prop_literal(ctx, -1, "then");
  return 1;
}

}  // namespace

thread_local JsPromises* JsPromises::current_ = nullptr;

JsPromises::JsPromises(duk_context* ctx, std::function<bool()> stopped, std::function<void()> report)
    : ctx_(ctx), stopped_(std::move(stopped)), report_(std::move(report)) {
  current_ = this;
  duk_push_array(ctx_);
  jobs_ = keep("promiseJobs");
  duk_push_array(ctx_);
  unhandled_ = keep("unhandledRejections");
}

JsPromises::~JsPromises() { current_ = nullptr; }

// Pops the value on top into the global stash; answers it.
void* JsPromises::keep(const char* key) {
  void* kept = duk_get_heapptr(ctx_, -1);
  duk_push_global_stash(ctx_);
  duk_insert(ctx_, -2);
  duk_put_prop_string(ctx_, -2, key);
  duk_pop(ctx_);
  return kept;
}

void JsPromises::putNatives(duk_idx_t natives) {
  static const duk_function_list_entry kNatives[] = {
      {"promiseThen", nativeThen, 2},
      {"pendingPromise", nativePending, 0},
      {"initPromise", nativeInit, 1},
      {"resolvePromise", nativeResolve, 2},
      {"rejectPromise", nativeReject, 2},
      {"usePromises", nativeUse, 3},
      {nullptr, nullptr, 0},
  };
  duk_put_function_list(ctx_, natives, kNatives);
}

void JsPromises::pushPending() {
  duk_push_object(ctx_);
  duk_push_heapptr(ctx_, prototype_);
  duk_set_prototype(ctx_, -2);
  putState(ctx_, -1, kPending);
}

void JsPromises::resolveTop() { finish(duk_safe_call(ctx_, resolveCall, this, 2, 1)); }

void JsPromises::rejectTopWithError() { finish(duk_safe_call(ctx_, rejectCall, this, 3, 1)); }

duk_ret_t JsPromises::resolveCall(duk_context*, void* self) {
  static_cast<JsPromises*>(self)->resolve(0);
  return 0;
}

duk_ret_t JsPromises::rejectCall(duk_context* ctx, void* self) {
  // As `new Error(message)` with the call's code, the message byte for byte.
  pushError(ctx, DUK_ERR_ERROR, "");
  duk_dup(ctx, 1);
  duk_put_prop_literal(ctx, -2, "message");
  duk_dup(ctx, 2);
  duk_put_prop_literal(ctx, -2, "code");
  static_cast<JsPromises*>(self)->settle(0, kRejected);
  return 0;
}

void JsPromises::finish(duk_int_t result) {
  if (result != DUK_EXEC_SUCCESS && !stopped_()) report_();
  duk_pop(ctx_);
}

// The value on top settles or is adopted by the promise; it is popped.
void JsPromises::resolve(duk_idx_t promise) {
  promise = duk_normalize_index(ctx_, promise);
  if (duk_is_object(ctx_, -1)) {
    if (duk_strict_equals(ctx_, -1, promise)) {
      duk_pop(ctx_);
      pushError(ctx_, DUK_ERR_TYPE_ERROR, "A promise cannot be resolved with itself");
      settle(promise, kRejected);
      return;
    }
    duk_dup_top(ctx_);
    if (duk_safe_call(ctx_, getThen, nullptr, 1, 1) != DUK_EXEC_SUCCESS) {
      duk_remove(ctx_, -2);
      settle(promise, kRejected);
      return;
    }
    if (duk_is_function(ctx_, -1)) {
      // Adopted in a later job, as the standard orders it.
      enqueue(promise, -2, -1);
      duk_pop_2(ctx_);
      return;
    }
    duk_pop(ctx_);
  }
  settle(promise, kFulfilled);
}

// The value on top becomes the promise's; it is popped.
void JsPromises::settle(duk_idx_t promise, int state) {
  promise = duk_normalize_index(ctx_, promise);
  duk_idx_t value = duk_get_top_index(ctx_);
  getState(ctx_, promise);
  int handled = duk_get_int(ctx_, -1) & kHandled;
  duk_pop(ctx_);
  getValue(ctx_, promise);
  duk_dup(ctx_, value);
  putValue(ctx_, promise);
  putState(ctx_, promise, state | handled);
  duk_push_int(ctx_, state);
  if (duk_is_array(ctx_, -2)) {
    auto count = static_cast<duk_uarridx_t>(duk_get_length(ctx_, -2));
    for (duk_uarridx_t at = 0; at < count; ++at) {
      duk_get_prop_index(ctx_, -2, at);
      enqueue(-1, value, -2);
      duk_pop(ctx_);
    }
  } else if (duk_is_object(ctx_, -2)) {
    enqueue(-2, value, -1);
  }
  duk_pop_2(ctx_);
  if (state == kRejected && !handled) noteUnhandled(promise);
  duk_pop(ctx_);
}

// A pending promise holds its one derived promise, or an array of them once
// a second then came.
void JsPromises::addReaction(duk_idx_t promise, duk_idx_t derived) {
  getValue(ctx_, promise);
  if (duk_is_array(ctx_, -1)) {
    duk_dup(ctx_, derived);
    duk_put_prop_index(ctx_, -2, static_cast<duk_uarridx_t>(duk_get_length(ctx_, -2)));
  } else if (duk_is_object(ctx_, -1)) {
    duk_push_array(ctx_);
    duk_swap_top(ctx_, -2);
    duk_put_prop_index(ctx_, -2, 0);
    duk_dup(ctx_, derived);
    duk_put_prop_index(ctx_, -2, 1);
    putValue(ctx_, promise);
    return;
  } else {
    duk_dup(ctx_, derived);
    putValue(ctx_, promise);
  }
  duk_pop(ctx_);
}

// A job is a derived promise, the value and the state it reacts to; or a
// promise, a thenable and its then, which the prelude's job adopts.
void JsPromises::enqueue(duk_idx_t first, duk_idx_t second, duk_idx_t third) {
  first = duk_normalize_index(ctx_, first);
  second = duk_normalize_index(ctx_, second);
  third = duk_normalize_index(ctx_, third);
  duk_push_heapptr(ctx_, jobs_);
  for (duk_idx_t field : {first, second, third}) {
    duk_dup(ctx_, field);
    duk_put_prop_index(ctx_, -2, jobsEnd_++);
  }
  duk_pop(ctx_);
}

void JsPromises::noteUnhandled(duk_idx_t promise) {
  duk_push_heapptr(ctx_, unhandled_);
  duk_dup(ctx_, promise);
  duk_put_prop_index(ctx_, -2, unhandledCount_++);
  duk_pop(ctx_);
}

void JsPromises::runJobs() {
  while (nextJob_ < jobsEnd_ && !stopped_()) finish(duk_safe_call(ctx_, runJob, this, 0, 1));
  duk_push_heapptr(ctx_, jobs_);
  duk_set_length(ctx_, -1, 0);
  duk_pop(ctx_);
  nextJob_ = jobsEnd_ = 0;
  if (!stopped_()) reportUnhandled();
}

duk_ret_t JsPromises::runJob(duk_context* ctx, void* self) {
  JsPromises& promises = *static_cast<JsPromises*>(self);
  duk_push_heapptr(ctx, promises.jobs_);
  for (int field = 0; field < kJobFields; ++field) duk_get_prop_index(ctx, 0, promises.nextJob_++);
  // [jobs, promise, value, state or then]
  if (duk_is_function(ctx, 3)) {
    duk_push_heapptr(ctx, promises.adopt_);
    duk_insert(ctx, 1);
    duk_call(ctx, 3);
    return 0;
  }
  int kind = duk_get_int(ctx, 3);
  duk_pop(ctx);
  takeHandler(ctx, 1, kind);
  duk_swap(ctx, 1, 3);
  // [jobs, handler, value, promise]
  duk_swap(ctx, 2, 3);
  // [jobs, handler, promise, value]
  if (!duk_is_function(ctx, 1)) {
    // No handler for this outcome: the derived promise takes it on.
    if (kind == kFulfilled)
      promises.resolve(2);
    else
      promises.settle(2, kRejected);
    return 0;
  }
  duk_dup(ctx, 1);
  duk_dup(ctx, 3);
  if (duk_pcall(ctx, 1) == DUK_EXEC_SUCCESS)
    promises.resolve(2);
  else
    promises.settle(2, kRejected);
  return 0;
}

void JsPromises::reportUnhandled() {
  if (unhandledCount_ == 0) return;
  duk_push_heapptr(ctx_, unhandled_);
  for (duk_uarridx_t at = 0; at < unhandledCount_; ++at) {
    duk_get_prop_index(ctx_, -1, at);
    getState(ctx_, -1);
    bool handled = (duk_get_int(ctx_, -1) & kHandled) != 0;
    duk_pop(ctx_);
    if (!handled) {
      duk_push_heapptr(ctx_, reportRejection_);
      getValue(ctx_, -2);
      if (duk_pcall(ctx_, 1) != DUK_EXEC_SUCCESS) report_();
      duk_pop(ctx_);
    }
    duk_pop(ctx_);
  }
  duk_set_length(ctx_, -1, 0);
  duk_pop(ctx_);
  unhandledCount_ = 0;
}

duk_ret_t JsPromises::nativeThen(duk_context* ctx) {
  JsPromises& promises = *current_;
  duk_set_top(ctx, 2);
  duk_push_this(ctx);
  getState(ctx, 2);
  if (!duk_is_number(ctx, 3)) {
    pushError(ctx, DUK_ERR_TYPE_ERROR, "then called on a non-promise");
    return duk_throw(ctx);
  }
  int state = duk_get_int(ctx, 3);
  duk_pop(ctx);
  if (!(state & kHandled)) putState(ctx, 2, state | kHandled);
  promises.pushPending();
  for (int handler : {kFulfilled, kRejected}) {
    // Handlers that are not functions are ignored.
    if (!duk_is_function(ctx, handler - 1)) continue;
    duk_dup(ctx, handler - 1);
    putHandler(ctx, 3, handler);
  }
  state &= kStateBits;
  if (state == kPending) {
    promises.addReaction(2, 3);
  } else {
    getValue(ctx, 2);
    duk_push_int(ctx, state);
    promises.enqueue(3, 4, 5);
  }
  duk_set_top(ctx, 4);
  return 1;
}

duk_ret_t JsPromises::nativePending(duk_context*) {
  current_->pushPending();
  return 1;
}

duk_ret_t JsPromises::nativeInit(duk_context* ctx) {
  putState(ctx, 0, kPending);
  return 0;
}

duk_ret_t JsPromises::nativeResolve(duk_context*) {
  current_->resolve(0);
  return 0;
}

duk_ret_t JsPromises::nativeReject(duk_context*) {
  current_->settle(0, kRejected);
  return 0;
}

duk_ret_t JsPromises::nativeUse(duk_context* ctx) {
  JsPromises& promises = *current_;
  duk_set_top(ctx, 3);
  duk_dup(ctx, 0);
  promises.prototype_ = promises.keep("promisePrototype");
  duk_dup(ctx, 1);
  promises.adopt_ = promises.keep("adoptThenable");
  duk_dup(ctx, 2);
  promises.reportRejection_ = promises.keep("reportRejection");
  return 0;
}

}  // namespace jshost::detail
