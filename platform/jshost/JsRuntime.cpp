#include "JsRuntime.h"

#include <duktape.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <queue>
#include <sstream>
#include <vector>

#include "dispatch/Dispatch.h"
#include "jshost/Bridge.h"
#include "jshost/JsPrelude.h"

namespace jshost {
namespace detail {

using Task = std::function<void(JsEngine&)>;

// The JavaScript thread's task queue; others post to it from any thread.
struct JsLoop {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> tasks;
  std::atomic<bool> halted{false};

  void post(Task task) {
    {
      std::lock_guard lock(mutex);
      if (halted) return;
      tasks.push_back(std::move(task));
    }
    wake.notify_one();
  }

  // No task runs after this; the ones still queued are dropped.
  void halt() {
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mutex);
      halted = true;
      dropped.swap(tasks);
    }
    wake.notify_one();
  }
};

}  // namespace detail

namespace {

using detail::JsEngine;
using detail::JsLoop;
using detail::Task;

// ---- text and values between Duktape and C++ ----
//
// Values cross as JSON text: JavaScript stringifies and parses on its side,
// so no Duktape call that can throw runs while C++ objects are alive.
// Duktape keeps strings as CESU-8; what reaches C++ is made valid UTF-8.

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// The code point at `at` (surrogates included) and its length in bytes;
// length 1 and the replacement character for a malformed sequence.
std::pair<char32_t, size_t> decodeAt(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return {kReplacement, 1};
  char32_t cp = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF) return {kReplacement, 1};
  return {cp, length};
}

bool isHighSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLowSurrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

std::string utf8FromDuktape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    auto [cp, length] = decodeAt(text, at);
    at += length;
    if (isHighSurrogate(cp) && at < text.size()) {
      auto [low, lowLength] = decodeAt(text, at);
      if (isLowSurrogate(low)) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        at += lowLength;
      }
    }
    appendUtf8(out, isHighSurrogate(cp) || isLowSurrogate(cp) ? kReplacement : cp);
  }
  return out;
}

std::string readString(duk_context* ctx, duk_idx_t index) {
  duk_size_t length = 0;
  const char* text = duk_get_lstring(ctx, index, &length);
  return text ? utf8FromDuktape({text, length}) : std::string();
}

Value valueOf(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::boolean:
      return json.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return json.get<double>();
    case nlohmann::json::value_t::string:
      return json.get<std::string>();
    case nlohmann::json::value_t::array: {
      Array array;
      for (const auto& element : json) array.push_back(valueOf(element));
      return array;
    }
    case nlohmann::json::value_t::object: {
      Dictionary dictionary;
      for (const auto& [key, element] : json.items()) dictionary.emplace(key, valueOf(element));
      return dictionary;
    }
    default:
      return Value();
  }
}

// A JSON text that JavaScript made; JSON.stringify answers nothing for
// undefined and functions, which arrive as null.
Value readJson(duk_context* ctx, duk_idx_t index) {
  std::string text = readString(ctx, index);
  if (text.empty()) return Value();
  return valueOf(nlohmann::json::parse(text));
}

Dictionary readProps(duk_context* ctx, duk_idx_t index) {
  Value props = readJson(ctx, index);
  if (!props.isDictionary()) throw CallError("view properties must be an object");
  return props.asDictionary();
}

void pushString(duk_context* ctx, const std::string& text) { duk_push_lstring(ctx, text.data(), text.size()); }

duk_ret_t answerTypeError(duk_context* ctx, const char* message) {
  duk_push_error_object(ctx, DUK_ERR_TYPE_ERROR, "%s", message);
  return 1;
}

// ---- output ----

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

// ---- termination signals ----
//
// The handler only writes to a pipe; a watcher thread asks the registered
// runtime to exit.

struct SignalState {
  std::mutex mutex;
  JsRuntime* target = nullptr;
  int pipe[2] = {-1, -1};
  bool watching = false;
  struct sigaction previousInterrupt {};
  struct sigaction previousTerminate {};
};

SignalState& signalState() {
  static auto* state = new SignalState();
  return *state;
}

int gSignalWriteEnd = -1;

void onTerminationSignal(int) {
  char byte = 1;
  ssize_t written = write(gSignalWriteEnd, &byte, 1);
  (void)written;
}

void watchSignals(int readEnd) {
  char byte = 0;
  while (read(readEnd, &byte, 1) == 1) {
    SignalState& state = signalState();
    std::lock_guard lock(state.mutex);
    if (state.target) state.target->requestExit(0);
  }
}

void handleTerminationSignals(JsRuntime* runtime) {
  SignalState& state = signalState();
  std::lock_guard lock(state.mutex);
  if (!state.watching) {
    if (pipe(state.pipe) != 0) return;
    gSignalWriteEnd = state.pipe[1];
    std::thread(watchSignals, state.pipe[0]).detach();
    state.watching = true;
  }
  bool installed = state.target != nullptr;
  state.target = runtime;
  if (installed) return;
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &state.previousInterrupt);
  sigaction(SIGTERM, &action, &state.previousTerminate);
}

void releaseTerminationSignals(JsRuntime* runtime) {
  SignalState& state = signalState();
  std::lock_guard lock(state.mutex);
  if (state.target != runtime) return;
  state.target = nullptr;
  sigaction(SIGINT, &state.previousInterrupt, nullptr);
  sigaction(SIGTERM, &state.previousTerminate, nullptr);
}

}  // namespace

namespace detail {

// Owns the Duktape heap; lives on the JavaScript thread only.
class JsEngine {
 public:
  JsEngine(JsRuntime& runtime, Bridge& bridge, std::shared_ptr<JsLoop> loop)
      : runtime_(runtime), bridge_(bridge), loop_(std::move(loop)) {
    ctx_ = duk_create_heap(nullptr, nullptr, nullptr, nullptr, onFatal);
    if (!ctx_) onFatal(nullptr, "cannot create the heap");
    current_ = this;
  }
  ~JsEngine() {
    current_ = nullptr;
    duk_destroy_heap(ctx_);
  }
  JsEngine(const JsEngine&) = delete;
  JsEngine& operator=(const JsEngine&) = delete;

  bool installPrelude();
  void runLoop();

  void loadBundle(const std::string& path);
  void runApplication(const std::string& appKey, const std::string& parametersJson) {
    callHook("runApplication", [&] {
      pushString(ctx_, appKey);
      pushString(ctx_, parametersJson);
      return 2;
    });
  }
  void emitEvent(const std::string& name, const std::string& bodyJson) {
    callHook("emit", [&] {
      pushString(ctx_, name);
      pushString(ctx_, bodyJson);
      return 2;
    });
  }
  void settle(double callId, const PromiseOutcome& outcome);
  void fireTimer(double id) {
    callHook("fireTimer", [&] {
      duk_push_number(ctx_, id);
      return 1;
    });
  }

 private:
  struct PendingTimer {
    dispatch::Clock::time_point due;
    unsigned long long order;
    double id;
    bool operator>(const PendingTimer& other) const { return due != other.due ? due > other.due : order > other.order; }
  };

  static JsEngine& current() { return *current_; }
  template <duk_ret_t (JsEngine::*Native)(duk_context*)>
  static duk_ret_t native(duk_context* ctx);
  void pushNatives();

  // Calls the prelude's hook with the arguments `pushArguments` pushed and
  // reports what it throws; answers whether it returned normally.
  bool callHook(const char* name, const std::function<int()>& pushArguments = {});
  void reportUncaught();
  void runMicrotasks();
  void queueDueTimers();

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

  static thread_local JsEngine* current_;
  static constexpr const char* kHooksKey = "hooks";

  JsRuntime& runtime_;
  Bridge& bridge_;
  std::shared_ptr<JsLoop> loop_;
  duk_context* ctx_ = nullptr;
  std::priority_queue<PendingTimer, std::vector<PendingTimer>, std::greater<>> timers_;
  unsigned long long nextTimerOrder_ = 0;
};

thread_local JsEngine* JsEngine::current_ = nullptr;

template <duk_ret_t (JsEngine::*Native)(duk_context*)>
duk_ret_t JsEngine::native(duk_context* ctx) {
  // No C++ exception may cross Duktape's C frames.
  try {
    return (current().*Native)(ctx);
  } catch (const std::exception& error) {
    return answerTypeError(ctx, error.what());
  }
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
  duk_put_prop_string(ctx_, -2, kHooksKey);
  duk_pop(ctx_);
  return true;
}

bool JsEngine::callHook(const char* name, const std::function<int()>& pushArguments) {
  duk_push_global_stash(ctx_);
  duk_get_prop_string(ctx_, -1, kHooksKey);
  duk_get_prop_string(ctx_, -1, name);
  int count = pushArguments ? pushArguments() : 0;
  bool ok = duk_pcall(ctx_, count) == DUK_EXEC_SUCCESS;
  if (!ok) reportUncaught();
  duk_pop_3(ctx_);
  return ok;
}

void JsEngine::reportUncaught() {
  // HostApplication.exit ends the script by throwing; that is no error.
  if (loop_->halted) return;
  duk_dup_top(ctx_);
  std::string text = utf8FromDuktape(duk_safe_to_stacktrace(ctx_, -1));
  duk_pop(ctx_);
  printLine(PrintLevel::error, "Uncaught " + text);
}

void JsEngine::runMicrotasks() {
  // A job that throws is reported; the ones after it still run.
  while (!loop_->halted && !callHook("runJobs")) {
  }
}

void JsEngine::queueDueTimers() {
  auto now = dispatch::Clock::now();
  while (!timers_.empty() && timers_.top().due <= now) {
    double id = timers_.top().id;
    timers_.pop();
    loop_->tasks.push_back([id](JsEngine& engine) { engine.fireTimer(id); });
  }
}

void JsEngine::runLoop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(loop_->mutex);
      for (;;) {
        if (loop_->halted) return;
        queueDueTimers();
        if (!loop_->tasks.empty()) break;
        if (timers_.empty()) {
          loop_->wake.wait(lock);
        } else {
          loop_->wake.wait_until(lock, timers_.top().due);
        }
      }
      task = std::move(loop_->tasks.front());
      loop_->tasks.pop_front();
    }
    task(*this);
    task = nullptr;
    runMicrotasks();
  }
}

void JsEngine::loadBundle(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream source;
  source << file.rdbuf();
  if (!file) {
    printLine(PrintLevel::error, "cannot read the script bundle " + path);
    runtime_.requestExit(1);
    return;
  }
  std::string text = source.str();
  pushString(ctx_, path);
  if (duk_pcompile_lstring_filename(ctx_, 0, text.data(), text.size()) != 0) {
    reportUncaught();
    duk_pop(ctx_);
    runtime_.requestExit(1);
    return;
  }
  if (duk_pcall(ctx_, 0) != DUK_EXEC_SUCCESS) reportUncaught();
  duk_pop(ctx_);
}

void JsEngine::settle(double callId, const PromiseOutcome& outcome) {
  std::string valueJson = outcome.resolved ? outcome.value.toJson() : "null";
  callHook("settle", [&] {
    duk_push_number(ctx_, callId);
    duk_push_boolean(ctx_, outcome.resolved);
    pushString(ctx_, valueJson);
    pushString(ctx_, outcome.code);
    pushString(ctx_, outcome.message);
    return 5;
  });
}

duk_ret_t JsEngine::nativeCall(duk_context* ctx) {
  std::string moduleName = readString(ctx, 0);
  std::string methodName = readString(ctx, 1);
  Value args = readJson(ctx, 2);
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
  timers_.push({dispatch::Clock::now() + delay, nextTimerOrder_++, duk_get_number(ctx, 0)});
  return 0;
}

duk_ret_t JsEngine::nativeExit(duk_context* ctx) {
  runtime_.requestExit(duk_get_int(ctx, 0));
  return 0;
}

duk_ret_t JsEngine::nativeModuleTable(duk_context* ctx) {
  Array table;
  for (const std::string& name : bridge_.moduleNames()) {
    const Bridge::ModuleInfo* info = bridge_.module(name);
    Array methods;
    for (const ParsedMethod& method : info->methods) {
      Dictionary entry;
      entry["name"] = method.jsName;
      entry["promise"] = method.promise;
      methods.emplace_back(std::move(entry));
    }
    Dictionary module;
    module["name"] = name;
    module["emitter"] = info->declaration->kind == BaseKind::eventEmitter;
    module["methods"] = std::move(methods);
    table.emplace_back(std::move(module));
  }
  pushString(ctx, Value(std::move(table)).toJson());
  return 1;
}

duk_ret_t JsEngine::nativeCreateView(duk_context* ctx) {
  std::int64_t tag = bridge_.createView(readString(ctx, 0), readProps(ctx, 1));
  duk_push_number(ctx, static_cast<double>(tag));
  return 1;
}

duk_ret_t JsEngine::nativeUpdateView(duk_context* ctx) {
  bridge_.updateView(static_cast<std::int64_t>(duk_get_number(ctx, 0)), readProps(ctx, 1));
  return 0;
}

duk_ret_t JsEngine::nativeAddToRootView(duk_context* ctx) {
  bridge_.addToRootView(static_cast<std::int64_t>(duk_get_number(ctx, 0)));
  return 0;
}

duk_ret_t JsEngine::nativeRemoveView(duk_context* ctx) {
  bridge_.removeView(static_cast<std::int64_t>(duk_get_number(ctx, 0)));
  return 0;
}

duk_ret_t JsEngine::nativeGetConstants(duk_context* ctx) {
  pushString(ctx, Value(bridge_.constantsOf(readString(ctx, 0))).toJson());
  return 1;
}

}  // namespace detail

JsRuntime::JsRuntime(JsRuntimeOptions options) : options_(std::move(options)), loop_(std::make_shared<JsLoop>()) {}

JsRuntime::~JsRuntime() { stop(); }

std::function<void(const std::string&, const Value&)> JsRuntime::eventSink() const {
  return [loop = loop_](const std::string& name, const Value& body) {
    loop->post([name, bodyJson = body.toJson()](JsEngine& engine) { engine.emitEvent(name, bodyJson); });
  };
}

void JsRuntime::start(Bridge& bridge) {
  if (thread_.joinable()) return;
  if (options_.exitOnTerminationSignals) handleTerminationSignals(this);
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
  finished_ = true;
}

void JsRuntime::loadBundle(std::string path) {
  loop_->post([path = std::move(path)](JsEngine& engine) { engine.loadBundle(path); });
}

void JsRuntime::runApplication(std::string appKey, Dictionary parameters) {
  loop_->post([appKey = std::move(appKey), parametersJson = Value(std::move(parameters)).toJson()](JsEngine& engine) {
    engine.runApplication(appKey, parametersJson);
  });
}

void JsRuntime::requestExit(int status) {
  {
    std::lock_guard lock(exitMutex_);
    if (exitStatus_) return;
    exitStatus_ = status;
  }
  loop_->halt();
  if (options_.onExit) options_.onExit(status);
}

std::optional<int> JsRuntime::exitStatus() const {
  std::lock_guard lock(exitMutex_);
  return exitStatus_;
}

void JsRuntime::stop() {
  releaseTerminationSignals(this);
  loop_->halt();
  if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return;
  if (dispatch::isMainThread()) {
    while (!dispatch::runMainUntil([this] { return finished_.load(); }, std::chrono::seconds(1))) {
    }
  }
  thread_.join();
}

}  // namespace jshost
