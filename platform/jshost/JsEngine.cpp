/*
 * Runs JavaScript in a Duktape heap on one thread and joins it to the native modules behind the
 * bridge. The prelude script is given the functions of pushNatives and answers hooks, through
 * which timers, events and the application start reach JavaScript. runLoop takes work from the
 * loop piece by piece, runs promise jobs after each item and flushes the calls held in batch_ at
 * the end of the piece. A call that promises parks its promise in a numbered slot until a
 * Settlement for that slot comes back. installPrelude must succeed before a hook is called.
 */
#include "JsEngine.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "jshost/Bridge.h"
#include "jshost/JsPrelude.h"
#include "jshost/JsRuntime.h"
#include "jshost/JsValues.h"
#include "jshost/Utf8.h"

namespace jshost::detail {
namespace {

enum class PrintLevel { log = 0, warn = 1, error = 2 };

void printLine(PrintLevel level, const std::string& text) {
  // One lock for both streams keeps a line and its newline together when several threads print.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  FILE* stream = level == PrintLevel::log ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Duktape requires that its fatal error handler does not return, hence the abort.
[[noreturn]] void onFatal(void*, const char* message) {
  std::fprintf(stderr, "JavaScript engine failure: %s\n", message ? message : "unknown");
  std::abort();
}

duk_context* createHeap() {
  duk_context* ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, onFatal);
  if (!ctx) onFatal(nullptr, "cannot create the heap");
  return ctx;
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
  // fread answers 0 both at the end of the file and on an error; only ferror tells a complete text
  // from a cut one.
  if (std::ferror(file.get())) return std::nullopt;
  return text;
}

// Throws, so it may only be called below native(), which stops exceptions before they reach
// Duktape's C frames.
std::int64_t readViewTag(duk_context* ctx, duk_idx_t index, const char* operation) {
  auto tag = truncatedInteger(duk_get_number(ctx, index));
  if (!tag) throw CallError(std::string("UIManager.") + operation + ": the view tag must be an integer");
  return *tag;
}

// The result refers into `props`, so the caller has to keep that Value alive while it uses the
// dictionary.
const Dictionary& propsOf(const Value& props, const char* operation) {
  if (!props.isDictionary()) {
    throw CallError(std::string("UIManager.") + operation + ": the view properties must be an object");
  }
  return props.asDictionary();
}

}  // namespace

thread_local JsEngine* JsEngine::current_ = nullptr;

// Must run on the thread that will run the scripts, because current_ is thread-local and the
// static entry points find the engine through it. ctx_ has to be ready before promises_, whose
// constructor already creates arrays in the heap.
JsEngine::JsEngine(JsRuntime& runtime, Bridge& bridge, std::shared_ptr<JsLoop> loop)
    : runtime_(runtime),
      bridge_(bridge),
      loop_(std::move(loop)),
      ctx_(createHeap()),
      promises_(
          ctx_, [this] { return loop_->halted(); }, [this] { reportUncaught(); }) {
  current_ = this;
}

JsEngine::~JsEngine() {
  current_ = nullptr;
  // promises_ is destroyed after this body, when the heap is gone, so its destructor must not
  // touch the context.
  duk_destroy_heap(ctx_);
}

// Turns a member function into the plain function pointer Duktape wants, one instantiation for
// each native.
template <duk_ret_t (JsEngine::*Native)(duk_context*)>
duk_ret_t JsEngine::native(duk_context* ctx) {
  // No C++ exception may cross Duktape's C frames.
  JsEngine& engine = current();
  try {
    return (engine.*Native)(ctx);
  } catch (const std::exception& error) {
    engine.failure_ = error.what();
  }
  // Made outside the catch block, once the exception object is gone, since Duktape may unwind with
  // longjmp. The error is the native's return value here, not a throw as in methodEntry.
  duk_push_error_object(ctx, DUK_ERR_TYPE_ERROR, "%s", engine.failure_.c_str());
  return 1;
}

duk_ret_t JsEngine::methodEntry(duk_context* ctx) {
  // The C++ objects of the call live and die inside callMethod: from here
  // on Duktape may unwind.
  JsEngine& engine = current();
  // The magic number was set by nativeMethod and picks the entry of methods_.
  switch (engine.callMethod(ctx, duk_get_current_magic(ctx))) {
    case CallOutcome::sent:
      return 0;
    case CallOutcome::errorOnStack:
      return duk_throw(ctx);
    case CallOutcome::failed:
      duk_push_error_object(ctx, DUK_ERR_TYPE_ERROR, "%s", engine.failure_.c_str());
      return duk_throw(ctx);
    case CallOutcome::promised:
      break;
  }
  // The module may already have settled the call from another thread, but the settlement waits in
  // the loop until the current task ends. So the promise is in its slot before settleCall looks
  // for it.
  engine.promises_.pushPending();
  duk_push_heapptr(ctx, engine.pendingPromises_);
  duk_dup(ctx, -2);
  duk_put_prop_index(ctx, -2, engine.lastSlot_);
  duk_pop(ctx);
  return 1;
}

// Does all the C++ work of a call and reports the outcome as a plain value, so that its arguments
// and exceptions are gone before methodEntry throws. With errorOnStack the error is on top of the
// Duktape stack; with failed its text is in failure_.
JsEngine::CallOutcome JsEngine::callMethod(duk_context* ctx, int id) {
  try {
    const MethodRef& ref = methods_.at(static_cast<std::size_t>(id));
    // methodEntry is registered with DUK_VARARGS, so the stack top is the number of arguments the
    // script really passed.
    Array args(static_cast<std::size_t>(duk_get_top(ctx)));
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!readValue(ctx, static_cast<duk_idx_t>(i), args[i])) return CallOutcome::errorOnStack;
    }
    const bool promise = ref.module->methods[ref.index].promise;
    PromiseSink onSettle;
    if (promise) {
      lastSlot_ = takeSlot();
      // Holds the loop, not the engine: a module may settle late from any thread, and the shared
      // pointer keeps the loop alive for that. Once halted, the loop drops the settlement.
      onSettle = [loop = loop_, slot = lastSlot_](PromiseOutcome outcome) {
        loop->post(Settlement{slot, std::move(outcome)});
      };
    }
    try {
      bridge_.call(*ref.module, ref.index, std::move(args), std::move(onSettle), &batch_);
    } catch (...) {
      // The call failed before methodEntry stored a promise, so its slot can be handed out again
      // at once.
      if (promise) freeSlots_.push_back(lastSlot_);
      throw;
    }
    flushCallsHeldTooLong();
    return promise ? CallOutcome::promised : CallOutcome::sent;
  } catch (const std::exception& error) {
    failure_ = error.what();
  }
  return CallOutcome::failed;
}

// With slots 0, 1 and 2 in use and 1 then freed, the next call gets 1 and the one after it gets 3.
std::uint32_t JsEngine::takeSlot() {
  if (freeSlots_.empty()) return slotCount_++;
  std::uint32_t slot = freeSlots_.back();
  freeSlots_.pop_back();
  return slot;
}

void JsEngine::flushCallsHeldTooLong() {
  if (dispatch::Clock::now() - batch_.heldSince() >= kLongestCallHold) batch_.flush();
}

void JsEngine::pushNatives() {
  // The number is the argument count Duktape enforces: missing arguments become undefined and
  // extra ones are cut off, so the natives can read fixed indexes.
  static const duk_function_list_entry kNatives[] = {
      {"method", native<&JsEngine::nativeMethod>, 1},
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
  promises_.putNatives(-1);
}

bool JsEngine::installPrelude() {
  std::string_view source = jsPreludeSource();
  duk_push_global_stash(ctx_);
  duk_push_string(ctx_, "prelude.js");
  // The compile replaces the file name on the stack with the function, and the call replaces that
  // with its result or error. The stack is then the stash with one value above it, whichever step
  // failed.
  bool ok = duk_pcompile_lstring_filename(ctx_, DUK_COMPILE_EVAL, source.data(), source.size()) == 0 &&
            duk_pcall(ctx_, 0) == DUK_EXEC_SUCCESS;
  if (ok) {
    pushNatives();
    duk_push_global_object(ctx_);
    // The prelude's value is itself a function, called with the natives and the global object; it
    // answers the hooks.
    ok = duk_pcall(ctx_, 2) == DUK_EXEC_SUCCESS;
  }
  if (!ok) {
    reportUncaught();
    duk_pop_2(ctx_);
    return false;
  }
  if (!keepHooks()) {
    printLine(PrintLevel::error, "the prelude did not answer its hooks");
    duk_pop_2(ctx_);
    return false;
  }
  // From here the stash keeps the hook functions reachable; hooks_ holds bare heap pointers, which
  // do not stop Duktape from collecting them.
  duk_put_prop_string(ctx_, -2, "hooks");
  duk_push_array(ctx_);
  // Also a bare pointer, valid because the next line stores the array in the stash.
  pendingPromises_ = duk_get_heapptr(ctx_, -1);
  duk_put_prop_string(ctx_, -2, "pendingPromises");
  duk_pop(ctx_);
  return true;
}

bool JsEngine::keepHooks() {
  // The prelude answered an array of the hooks, in the order of Hook.
  if (!duk_is_array(ctx_, -1) || duk_get_length(ctx_, -1) != hooks_.size()) return false;
  for (std::size_t i = 0; i < hooks_.size(); ++i) {
    duk_get_prop_index(ctx_, -1, static_cast<duk_uarridx_t>(i));
    hooks_[i] = duk_is_function(ctx_, -1) ? duk_get_heapptr(ctx_, -1) : nullptr;
    duk_pop(ctx_);
    if (!hooks_[i]) return false;
  }
  return true;
}

template <class PushArguments>
void JsEngine::callHook(Hook hook, PushArguments pushArguments) {
  // The height before the call. Going back to it at the end drops the result, the error or
  // half-pushed arguments alike.
  duk_idx_t function = duk_get_top(ctx_);
  duk_push_heapptr(ctx_, hooks_[static_cast<std::size_t>(hook)]);
  int count = pushArguments();
  if (count < 0 || duk_pcall(ctx_, count) != DUK_EXEC_SUCCESS) reportUncaught();
  duk_set_top(ctx_, function);
}

void JsEngine::reportUncaught() {
  // HostApplication.exit ends the script by throwing; that is no error.
  if (loop_->halted()) return;
  // Expects the thrown value on top. duk_safe_to_stacktrace converts in place, so it works on a
  // copy and the caller still pops its own value.
  duk_dup_top(ctx_);
  std::string text = utf8FromDuktape(duk_safe_to_stacktrace(ctx_, -1));
  duk_pop(ctx_);
  printLine(PrintLevel::error, "Uncaught " + text);
}

void JsEngine::runLoop() {
  while (std::optional<Work> work = loop_->next()) {
    std::visit([this](auto& item) { run(item); }, *work);
    // Frees what the task or delivery held before the microtasks run, rather than when the next
    // work arrives.
    work.reset();
    promises_.runJobs();
    batch_.flush();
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
  // A bundle that cannot be read or compiled ends the application with status 1. An error thrown
  // while it runs is only reported, and the loop goes on.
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
  callHook(Hook::runApplication, [&] {
    pushString(ctx_, appKey);
    // On failure the error is on top, and -1 makes callHook report it instead of calling the hook.
    return pushValue(ctx_, parametersValue) ? 2 : -1;
  });
}

template <class Items, class TakeOne>
void JsEngine::takeEach(const Items& items, TakeOne takeOne) {
  // Each item is followed by its microtasks, as if it had come alone.
  for (const auto& item : items) {
    // An item may end the application; the rest of its delivery is then skipped, as the loop drops
    // what is still queued.
    if (loop_->halted()) return;
    (this->*takeOne)(item);
    promises_.runJobs();
  }
}

void JsEngine::run(const Events& events) { takeEach(events, &JsEngine::deliverEvent); }

// A single listener without a context is called with the body alone. With two listeners, or one
// that has a context, the emit hook gets the listener array and the body.
void JsEngine::deliverEvent(const ModuleEvent& event) {
  void* listeners = listenersOf(event.moduleName, event.eventName);
  if (!listeners) return;
  duk_idx_t base = duk_get_top(ctx_);
  duk_push_heapptr(ctx_, listeners);
  const duk_size_t count = duk_get_length(ctx_, -1);
  bool direct = false;
  if (count == 1) {
    // The one listener without a context is called straight from here.
    duk_get_prop_index(ctx_, -1, 0);
    duk_get_prop_literal(ctx_, -1, "context");
    direct = duk_is_undefined(ctx_, -1);
    duk_pop(ctx_);
  }
  if (count == 0) {
    duk_set_top(ctx_, base);
    return;
  }
  if (direct) {
    duk_get_prop_literal(ctx_, -1, "listener");
  } else {
    duk_set_top(ctx_, base);
    duk_push_heapptr(ctx_, hooks_[static_cast<std::size_t>(Hook::emit)]);
    duk_push_heapptr(ctx_, listeners);
  }
  const duk_idx_t arguments = direct ? 1 : 2;
  // A body that cannot be converted leaves its error on top, just as a throwing listener does, so
  // one report serves both.
  if (!pushValue(ctx_, event.body) || duk_pcall(ctx_, arguments) != DUK_EXEC_SUCCESS) reportUncaught();
  duk_set_top(ctx_, base);
}

void* JsEngine::listenersOf(const std::string& moduleName, const std::string& eventName) {
  auto& byEvent = listenerLists_[moduleName];
  if (auto known = byEvent.find(eventName); known != byEvent.end()) return known->second;
  void* list = nullptr;
  duk_idx_t base = duk_get_top(ctx_);
  duk_push_heapptr(ctx_, hooks_[static_cast<std::size_t>(Hook::listenersOf)]);
  pushString(ctx_, moduleName);
  pushString(ctx_, eventName);
  if (duk_pcall(ctx_, 2) == DUK_EXEC_SUCCESS && duk_is_array(ctx_, -1)) list = duk_get_heapptr(ctx_, -1);
  duk_set_top(ctx_, base);
  // Only a found array is remembered; after a failure the next event of that name asks the prelude
  // again.
  if (list) byEvent.emplace(eventName, list);
  return list;
}

void JsEngine::run(const Settlements& settlements) { takeEach(settlements, &JsEngine::settleCall); }

// Takes the promise out of its slot, then settles it. Its reactions are only queued here; takeEach
// runs them next.
void JsEngine::settleCall(const Settlement& settlement) {
  duk_push_heapptr(ctx_, pendingPromises_);
  duk_get_prop_index(ctx_, -1, settlement.slot);
  // The stack is the array, the promise and undefined, so -3 names the array. Clearing the entry
  // lets the promise be collected, and only then is the slot free for another call.
  duk_push_undefined(ctx_);
  duk_put_prop_index(ctx_, -3, settlement.slot);
  duk_remove(ctx_, -2);
  freeSlots_.push_back(settlement.slot);
  const PromiseOutcome& outcome = settlement.outcome;
  if (!outcome.resolved) {
    // rejectTopWithError expects the promise, the message and the code in this order.
    pushString(ctx_, outcome.message);
    pushString(ctx_, outcome.code);
    promises_.rejectTopWithError();
  } else if (pushValue(ctx_, outcome.value)) {
    promises_.resolveTop();
  } else {
    reportUncaught();
    duk_pop_2(ctx_);
  }
}

void JsEngine::fireTimer(double id) {
  callHook(Hook::fireTimer, [&] {
    duk_push_number(ctx_, id);
    return 1;
  });
}

duk_ret_t JsEngine::nativeMethod(duk_context* ctx) {
  duk_push_c_function(ctx, methodEntry, DUK_VARARGS);
  // Duktape keeps the magic as a signed 16-bit number, which is why nativeModuleTable limits the
  // number of methods.
  duk_set_magic(ctx, -1, duk_get_int(ctx, 0));
  return 1;
}

duk_ret_t JsEngine::nativeAddListener(duk_context* ctx) {
  // Gets batch_ like the method calls do, so what the bridge holds there leaves with the same
  // flush.
  bridge_.addListener(readString(ctx, 0), readString(ctx, 1), &batch_);
  return 0;
}

duk_ret_t JsEngine::nativeRemoveListeners(duk_context* ctx) {
  bridge_.removeListeners(readString(ctx, 0), duk_get_int(ctx, 1), &batch_);
  return 0;
}

duk_ret_t JsEngine::nativePrint(duk_context* ctx) {
  // 1 is a warning and 2 an error; any other number, and a value that is no number, prints as a
  // log.
  int level = duk_get_int(ctx, 0);
  printLine(level == 1 ? PrintLevel::warn : level == 2 ? PrintLevel::error : PrintLevel::log, readString(ctx, 1));
  return 0;
}

duk_ret_t JsEngine::nativeSetTimer(duk_context* ctx) {
  constexpr double kLongestDelayMs = 2147483647.0;
  double delayMs = duk_get_number(ctx, 1);
  // A negative delay or NaN fails the comparison and becomes 0; 3000000000 is cut to 2147483647
  // ms, about 24.8 days.
  delayMs = delayMs > 0 ? std::min(delayMs, kLongestDelayMs) : 0.0;
  auto delay = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double, std::milli>(delayMs));
  loop_->addTimer(delay, duk_get_number(ctx, 0));
  return 0;
}

duk_ret_t JsEngine::nativeExit(duk_context* ctx) {
  // The prelude says on standard error why a status is refused.
  double status = duk_get_number(ctx, 0);
  // 3 passes; 256, 2.5 and NaN fail a comparison, and the exit status becomes 1.
  bool valid = status >= 0 && status <= 255 && status == std::trunc(status);
  // What the script called before it ended reaches the modules before the end is announced.
  batch_.flush();
  runtime_.requestExit(valid ? static_cast<int>(status) : 1);
  return 0;
}

duk_ret_t JsEngine::nativeModuleTable(duk_context* ctx) {
  Array table;
  // Ids are places in methods_ and count on across modules: if the first module has two methods,
  // the second starts at 2. Building the table again renumbers them, so functions made from an
  // earlier table must not be used after it.
  methods_.clear();
  for (const std::string& name : bridge_.moduleNames()) {
    const Bridge::ModuleInfo* info = bridge_.module(name);
    Array methods;
    for (std::size_t index = 0; index < info->methods.size(); ++index) {
      methods.emplace_back(Dictionary{{"name", info->methods[index].jsName},
                                      {"id", static_cast<double>(methods_.size())},
                                      {"promise", info->methods[index].promise}});
      // Keeps a pointer, so the bridge's module entries must stay where they are as long as
      // methods_ is used.
      methods_.push_back({info, index});
    }
    table.emplace_back(Dictionary{{"name", name},
                                  {"emitter", info->declaration->kind == BaseKind::eventEmitter},
                                  {"methods", std::move(methods)}});
  }
  if (methods_.size() > static_cast<std::size_t>(INT16_MAX))
    throw CallError("more native methods than the host can name");
  pushValue(ctx, Value(std::move(table)));
  return 1;
}

duk_ret_t JsEngine::nativeCreateView(duk_context* ctx) {
  Value props;
  // The conversion error is on top of the stack and becomes the return value, as in native(); no
  // view has been made yet.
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
  // pushValue leaves either the value or its error on the stack, and the one result returned is
  // whichever it was.
  pushValue(ctx, Value(bridge_.constantsOf(readString(ctx, 0))));
  return 1;
}

}  // namespace jshost::detail
