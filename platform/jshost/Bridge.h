// The host's bridge: it creates every registered module, converts the
// arguments of JavaScript calls by their declared types, runs each call on
// the module's method queue, settles promises and forwards events, and
// keeps the native views that the JavaScript layer creates, by tag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Dispatch.h"
#include "jshost/CallBatch.h"
#include "jshost/Module.h"
#include "jshost/Promise.h"
#include "jshost/Registry.h"
#include "jshost/Value.h"

namespace uikit {
class UIView;
}

namespace jshost {

// A call the JavaScript layer made wrongly (unknown module or method, wrong
// argument count or type). It is raised before any module code runs.
class CallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tag of the root view given to setRootView.
inline constexpr std::int64_t kRootViewTag = 1;

// Receives every event a module sends while JavaScript listens, with the
// JavaScript name of the sending module; any thread.
using EventSink = std::function<void(const std::string& moduleName, const std::string& eventName, const Value& body)>;

struct BridgeOptions {
  // The bundle the host was told to load, when it was told one.
  std::optional<std::string> bundleURL;
  EventSink eventSink;
};

class Bridge {
 public:
  struct ModuleInfo {
    std::string jsName;
    const ModuleDeclaration* declaration = nullptr;
    const ModuleBinding* binding = nullptr;
    std::vector<ParsedMethod> methods;
    std::vector<const MethodBinding*> boundMethods;  // as `methods`
    std::set<std::string, std::less<>> supportedEvents;
    std::shared_ptr<Module> instance;
    dispatch::QueuePtr methodQueue;
  };

  // Creates every declared and bound module, in declaration order; those that
  // ask for it are set up on the main thread. Call it on the main thread.
  explicit Bridge(BridgeOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::optional<std::string>& bundleURL() const { return options_.bundleURL; }

  // JavaScript names of the visible modules, in declaration order.
  std::vector<std::string> moduleNames() const;
  const ModuleInfo* module(std::string_view jsName) const;
  template <class T>
  std::shared_ptr<T> moduleAs(std::string_view jsName) const {
    const ModuleInfo* info = module(jsName);
    return info ? std::dynamic_pointer_cast<T>(info->instance) : nullptr;
  }

  // A JavaScript method call. Promise methods settle through `onSettle`
  // (on the settling thread); fire-and-forget methods never call it.
  void call(std::string_view moduleName, std::string_view methodName, Array args, PromiseSink onSettle = {});
  // The same for the method at `methodIndex` of `info.methods`. With a
  // batch, the call waits in it until it is flushed.
  void call(const ModuleInfo& info, std::size_t methodIndex, Array args, PromiseSink onSettle,
            CallBatch* batch = nullptr);

  // The JavaScript side's listener registration of an event emitter; it
  // keeps its order with the module's calls of the same batch.
  void addListener(std::string_view moduleName, std::string_view eventName, CallBatch* batch = nullptr);
  void removeListeners(std::string_view moduleName, int count, CallBatch* batch = nullptr);

  Dictionary constantsOf(std::string_view moduleName);

  // Views. Properties are checked at once: a value of the wrong type throws
  // CallError and changes nothing; null resets the property to the value a
  // new view of the manager has. Creation and updates then run on the main
  // queue in call order; the tag is answered at once. An update of a tag
  // that names no view does nothing.
  std::int64_t createView(std::string_view viewName, const Dictionary& props);
  void updateView(std::int64_t tag, const Dictionary& props);
  void setRootView(std::shared_ptr<uikit::UIView> root);
  void addToRootView(std::int64_t tag);
  void removeView(std::int64_t tag);
  // The view with the tag; main thread only.
  std::shared_ptr<uikit::UIView> viewForTag(std::int64_t tag) const;

  // Reload or shutdown: every module's invalidate, in declaration order, on
  // its method queue. Later calls are refused. Safe to call more than once.
  void invalidate();
  bool isValid() const { return valid_.load(); }

  // For EventEmitter::sendEvent.
  void emitEvent(const Module& sender, const std::string& name, Value body);

 private:
  const ModuleInfo& requireModule(std::string_view moduleName) const;
  const ModuleInfo& requireViewManager(std::string_view viewName) const;
  // What main-queue work on a view needs of the module that made it.
  struct ViewOwner {
    std::string jsName;
    const ModuleDeclaration* declaration = nullptr;
    const ModuleBinding* binding = nullptr;
    std::shared_ptr<ViewManager> manager;
  };
  struct Views;

  static void convertArguments(const ModuleInfo& info, const ParsedMethod& method, Array& args);
  static void submit(const ModuleInfo& info, dispatch::Work work, CallBatch* batch);
  static void checkProperties(const ViewOwner& owner, const Dictionary& props);
  std::optional<ViewOwner> ownerOf(std::int64_t tag) const;

  BridgeOptions options_;
  std::vector<ModuleInfo> modules_;
  std::atomic<bool> valid_{true};
  std::atomic<std::int64_t> nextTag_{2};
  // The views themselves, held by the main-queue work that uses them.
  std::shared_ptr<Views> views_;
  mutable std::mutex ownersMutex_;
  std::map<std::int64_t, ViewOwner> owners_;  // guarded by ownersMutex_
};

}  // namespace jshost
