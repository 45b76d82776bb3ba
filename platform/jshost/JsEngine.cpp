#include "JsEngine.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "jshost/Bridge.h"
#include "jshost/JsPrelude.h"
#include "jshost/JsRuntime.h"
#include "jshost/JsValues.h"
#include "jshost/Utf8.h"

namespace jshost::detail {
namespace {

enum class PrintLevel { log = 0, warn = 1, error = 2 };

void printLine(PrintLevel level, const std::string& text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  FILE* stream = level == PrintLevel::log ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

[[noreturn]] void onFatal(void*, const char* message) {
  std::fprintf(stderr, "JavaScript engine failure: %s\n", message ? message : "unknown");
  std::abort();
}

// The whole file, or nothing when it cannot be opened or read (a folder
// opens but cannot be read).
std::optional<std::string> readFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return std::nullopt;
  std::string text;
  char buffer[1 << 16];
  size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, count);
  if (std::ferror(file.get())) return std::nullopt;
  return text;
}

std::int64_t readViewTag(duk_context* ctx, duk_idx_t index, const char* operation) {
  auto tag = truncatedInteger(duk_get_number(ctx, index));
  if (!tag) throw CallError(std::string("UIManager.") + operation + ": the view tag must be an integer");
  return *tag;
}

const Dictionary& propsOf(const Value& props, const char* operation) {
  if (!props.isDictionary()) {
    throw CallError(std::string("UIManager.") + operation + ": the view properties must be an object");
  }
  return props.asDictionary();
}

}  // namespace

thread_local JsEngine* JsEngine::current_ = nullptr;

JsEngine::JsEngine(JsRuntime& runtime, Bridge& bridge, std::shared_ptr<JsLoop> loop)
    : runtime_(runtime), bridge_(bridge), loop_(std::move(loop)) {
  ctx_ = duk_create_heap(nullptr, nullptr, nullptr, nullptr, onFatal);
  if (!ctx_) onFatal(nullptr, "cannot create the heap");
  current_ = this;
}

JsEngine::~JsEngine() {
  current_ = nullptr;
  duk_destroy_heap(ctx_);
}

template <duk_ret_t (JsEngine::*Native)(duk_context*)>
duk_ret_t JsEngine::native(duk_context* ctx) {
  // No C++ exception may cross Duktape's C frames.
  JsEngine& engine = current();
  try {
    return (engine.*Native)(ctx);
  } catch (const std::exception& error) {
    engine.failure_ = error.what();
  }
  duk_push_error_object(ctx, DUK_ERR_TYPE_ERROR, "%s", engine.failure_.c_str());
  return 1;
}

void JsEngine::pushNatives() {
  static const duk_function_list_entry kNatives[] = {
      {"call", native<&JsEngine::nativeCall>, 4},
      {"addListener", native<&JsEngine::nativeAddListener>, 2},
      {"removeListeners", native<&JsEngine::nativeRemoveListeners>, 2},
      {"print", native<&JsEngine::nativePrint>, 2},
      {"setTimer", native<&JsEngine::nativeSetTimer>, 2},
      {"exit", native<&JsEngine::nativeExit>, 1},
      {"moduleTable", native<&JsEngine::nativeModuleTable>, 0},
      {"createView", native<&JsEngine::nativeCreateView>, 2},
      {"updateView", native<&JsEngine::nativeUpdateView>, 2},
      {"addToRootView", native<&JsEngine::nativeAddToRootView>, 1},
      {"removeView", native<&JsEngine::nativeRemoveView>, 1},
      {"getConstants", native<&JsEngine::nativeGetConstants>, 1},
      {"needMicrotasks", native<&JsEngine::nativeNeedMicrotasks>, 0},
      {nullptr, nullptr, 0},
  };
  duk_push_object(ctx_);
  duk_put_function_list(ctx_, -1, kNatives);
}

bool JsEngine::installPrelude() {
  std::string_view source = jsPreludeSource();
  duk_push_global_stash(ctx_);
  duk_push_string(ctx_, "prelude.js");
  bool ok = duk_pcompile_lstring_filename(ctx_, DUK_COMPILE_EVAL, source.data(), source.size()) == 0 &&
            duk_pcall(ctx_, 0) == DUK_EXEC_SUCCESS;
  if (ok) {
    pushNatives();
    duk_push_global_object(ctx_);
    ok = duk_pcall(ctx_, 2) == DUK_EXEC_SUCCESS;
  }
  if (!ok) {
    reportUncaught();
    duk_pop_2(ctx_);
    return false;
  }
  duk_put_prop_string(ctx_, -2, "hooks");
  duk_pop(ctx_);
  return true;
}

bool JsEngine::callHook(const char* name, const std::function<int()>& pushArguments) {
  duk_push_global_stash(ctx_);
  duk_get_prop_string(ctx_, -1, "hooks");
  duk_get_prop_string(ctx_, -1, name);
  duk_idx_t function = duk_get_top_index(ctx_);
  int count = pushArguments ? pushArguments() : 0;
  bool ok = count >= 0 && duk_pcall(ctx_, count) == DUK_EXEC_SUCCESS;
  if (!ok) reportUncaught();
  duk_set_top(ctx_, function - 2);
  return ok;
}

void JsEngine::reportUncaught() {
  // HostApplication.exit ends the script by throwing; that is no error.
  if (loop_->halted()) return;
  duk_dup_top(ctx_);
  std::string text = utf8FromDuktape(duk_safe_to_stacktrace(ctx_, -1));
  duk_pop(ctx_);
  printLine(PrintLevel::error, "Uncaught " + text);
}

void JsEngine::runMicrotasks() {
  // A job that throws is reported; the ones after it still run.
  while (microtasksDue_ && !loop_->halted()) {
    microtasksDue_ = false;
    if (!callHook("runJobs")) microtasksDue_ = true;
  }
}

void JsEngine::runLoop() {
  while (std::optional<Task> task = loop_->next()) {
    (*task)(*this);
    task.reset();
    runMicrotasks();
  }
}

void JsEngine::loadBundle(const std::string& path) {
  std::optional<std::string> text = readFile(path);
  if (!text) {
    printLine(PrintLevel::error, "cannot read the script bundle " + path);
    runtime_.requestExit(1);
    return;
  }
  pushString(ctx_, path);
  if (duk_pcompile_lstring_filename(ctx_, 0, text->data(), text->size()) != 0) {
    reportUncaught();
    duk_pop(ctx_);
    runtime_.requestExit(1);
    return;
  }
  if (duk_pcall(ctx_, 0) != DUK_EXEC_SUCCESS) reportUncaught();
  duk_pop(ctx_);
}

void JsEngine::runApplication(const std::string& appKey, const Dictionary& parameters) {
  Value parametersValue(parameters);
  callHook("runApplication", [&] {
    pushString(ctx_, appKey);
    return pushValue(ctx_, parametersValue) ? 2 : -1;
  });
}

void JsEngine::emitEvent(const std::string& moduleName, const std::string& eventName, const Value& body) {
  callHook("emit", [&] {
    pushString(ctx_, moduleName);
    pushString(ctx_, eventName);
    return pushValue(ctx_, body) ? 3 : -1;
  });
}

void JsEngine::settle(double callId, const PromiseOutcome& outcome) {
  callHook("settle", [&] {
    duk_push_number(ctx_, callId);
    duk_push_boolean(ctx_, outcome.resolved);
    if (!pushValue(ctx_, outcome.value)) return -1;
    pushString(ctx_, outcome.code);
    pushString(ctx_, outcome.message);
    return 5;
  });
}

void JsEngine::fireTimer(double id) {
  callHook("fireTimer", [&] {
    duk_push_number(ctx_, id);
    return 1;
  });
}

duk_ret_t JsEngine::nativeCall(duk_context* ctx) {
  std::string moduleName = readString(ctx, 0);
  std::string methodName = readString(ctx, 1);
  Value args;
  if (!readValue(ctx, 2, args)) return 1;
  double callId = duk_get_number(ctx, 3);
  PromiseSink onSettle;
  if (callId > 0) {
    onSettle = [loop = loop_, callId](PromiseOutcome outcome) {
      loop->post([callId, outcome = std::move(outcome)](JsEngine& engine) { engine.settle(callId, outcome); });
    };
  }
  bridge_.call(moduleName, methodName, args.asArray(), std::move(onSettle));
  return 0;
}

duk_ret_t JsEngine::nativeAddListener(duk_context* ctx) {
  bridge_.addListener(readString(ctx, 0), readString(ctx, 1));
  return 0;
}

duk_ret_t JsEngine::nativeRemoveListeners(duk_context* ctx) {
  bridge_.removeListeners(readString(ctx, 0), duk_get_int(ctx, 1));
  return 0;
}

duk_ret_t JsEngine::nativePrint(duk_context* ctx) {
  int level = duk_get_int(ctx, 0);
  printLine(level == 1 ? PrintLevel::warn : level == 2 ? PrintLevel::error : PrintLevel::log, readString(ctx, 1));
  return 0;
}

duk_ret_t JsEngine::nativeSetTimer(duk_context* ctx) {
  constexpr double kLongestDelayMs = 2147483647.0;
  double delayMs = duk_get_number(ctx, 1);
  delayMs = delayMs > 0 ? std::min(delayMs, kLongestDelayMs) : 0.0;
  auto delay = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double, std::milli>(delayMs));
  loop_->addTimer(delay, duk_get_number(ctx, 0));
  return 0;
}

duk_ret_t JsEngine::nativeExit(duk_context* ctx) {
  // The prelude says on standard error why a status is refused.
  double status = duk_get_number(ctx, 0);
  bool valid = status >= 0 && status <= 255 && status == std::trunc(status);
  runtime_.requestExit(valid ? static_cast<int>(status) : 1);
  return 0;
}

duk_ret_t JsEngine::nativeModuleTable(duk_context* ctx) {
  Array table;
  for (const std::string& name : bridge_.moduleNames()) {
    const Bridge::ModuleInfo* info = bridge_.module(name);
    Array methods;
    for (const ParsedMethod& method : info->methods) {
      methods.emplace_back(Dictionary{{"name", method.jsName}, {"promise", method.promise}});
    }
    table.emplace_back(Dictionary{{"name", name},
                                  {"emitter", info->declaration->kind == BaseKind::eventEmitter},
                                  {"methods", std::move(methods)}});
  }
  pushValue(ctx, Value(std::move(table)));
  return 1;
}

duk_ret_t JsEngine::nativeCreateView(duk_context* ctx) {
  Value props;
  if (!readValue(ctx, 1, props)) return 1;
  std::int64_t tag = bridge_.createView(readString(ctx, 0), propsOf(props, "createView"));
  duk_push_number(ctx, static_cast<double>(tag));
  return 1;
}

duk_ret_t JsEngine::nativeUpdateView(duk_context* ctx) {
  std::int64_t tag = readViewTag(ctx, 0, "updateView");
  Value props;
  if (!readValue(ctx, 1, props)) return 1;
  bridge_.updateView(tag, propsOf(props, "updateView"));
  return 0;
}

duk_ret_t JsEngine::nativeAddToRootView(duk_context* ctx) {
  bridge_.addToRootView(readViewTag(ctx, 0, "addToRootView"));
  return 0;
}

duk_ret_t JsEngine::nativeRemoveView(duk_context* ctx) {
  bridge_.removeView(readViewTag(ctx, 0, "removeView"));
  return 0;
}

duk_ret_t JsEngine::nativeGetConstants(duk_context* ctx) {
  pushValue(ctx, Value(bridge_.constantsOf(readString(ctx, 0))));
  return 1;
}

duk_ret_t JsEngine::nativeNeedMicrotasks(duk_context*) {
  microtasksDue_ = true;
  return 0;
}

}  // namespace jshost::detail
