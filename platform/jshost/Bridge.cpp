/*
 * Binds declared modules to their instances once, in the constructor, and then turns JavaScript
 * calls into work for other queues. Modules, methods and arguments are checked on the calling
 * thread, where a CallError can still reach the caller; the method itself runs later on its
 * module's serial queue. View state is split: owners_, under its mutex, answers checks at once,
 * while Views belongs to the main queue, so a tag exists before its view does. Events go the other
 * way, from an emitter through emitEvent to the event sink, until the bridge is invalidated.
 */
#include "Bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "uikit/UIView.h"

namespace jshost {
namespace {

std::string describeArgument(const ParsedMethod& method, size_t index) {
  return "argument " + std::to_string(index + 1) + " (" + method.argNames[index] + ")";
}

// Null for a number, boolean, integer or view tag has no neutral value to stand for it, so
// convertArgument refuses it.
bool acceptsNullAsEmpty(ArgType type) {
  return type == ArgType::string || type == ArgType::dictionary || type == ArgType::stringArray;
}

// The argument in its declared kind, or nothing when it has the wrong type.
std::optional<Value> convertArgument(ArgType type, Value value) {
  if (value.isNull()) {
    if (!acceptsNullAsEmpty(type)) return std::nullopt;
    if (type == ArgType::string) return Value(std::string());
    if (type == ArgType::dictionary) return Value(Dictionary{});
    return Value(Array{});
  }
  switch (type) {
    case ArgType::string:
      if (value.isString()) return value;
      break;
    case ArgType::number:
      if (value.isNumber()) return value;
      break;
    case ArgType::boolean:
      if (value.isBool()) return value;
      break;
    case ArgType::integer:
    case ArgType::viewTag:
      if (value.isNumber()) {
        // Value keeps numbers as doubles, so the integer is stored back as one. A number that
        // truncatedInteger cannot represent falls through and counts as a wrong type.
        if (auto integer = truncatedInteger(value.asNumber())) return Value(static_cast<double>(*integer));
      }
      break;
    case ArgType::dictionary:
      if (value.isDictionary()) return value;
      break;
    case ArgType::stringArray:
      if (value.isArray()) {
        for (const Value& element : value.asArray()) {
          // A single element that is not a string rejects the whole array; an empty array passes.
          if (!element.isString()) return std::nullopt;
        }
        return value;
      }
      break;
  }
  return std::nullopt;
}

std::optional<ArgType> propertyArgType(std::string_view typeName) {
  if (typeName == "NSString") return ArgType::string;
  if (typeName == "BOOL") return ArgType::boolean;
  if (typeName == "CGFloat") return ArgType::number;
  return std::nullopt;
}

[[noreturn]] void failRegistration(const std::vector<std::string>& problems) {
  // Prints the whole list before aborting, so one run shows each problem found in that check.
  for (const std::string& problem : problems) std::fprintf(stderr, "module registration: %s\n", problem.c_str());
  std::abort();
}

}  // namespace

// The main queue's view state.
struct Bridge::Views {
  std::shared_ptr<uikit::UIView> root;
  std::map<std::int64_t, std::shared_ptr<uikit::UIView>> byTag;
  // One new view per manager, the source of the values null resets to.
  std::map<const ViewManager*, std::shared_ptr<uikit::UIView>> defaults;

  // Makes the manager's default view on first use and keeps it, so later resets read from the same
  // untouched view. Runs on the main queue, like everything else that uses Views.
  const uikit::UIView& defaultsOf(ViewManager& manager) {
    auto& view = defaults[&manager];
    if (!view) view = manager.view();
    return *view;
  }

  // Names that the binding does not list are ignored. The conversion result is used unchecked
  // because checkProperties has already refused values of the wrong type before this work was
  // queued.
  void apply(const ViewOwner& owner, uikit::UIView& view, const Dictionary& props) {
    for (const auto& [name, value] : props) {
      for (const PropertyBinding& property : owner.binding->properties) {
        if (property.name != name) continue;
        if (value.isNull()) {
          property.reset(view, defaultsOf(*owner.manager));
        } else {
          property.set(view, *convertArgument(*propertyArgType(property.typeName), value));
        }
      }
    }
  }
};

Bridge::Bridge(BridgeOptions options) : options_(std::move(options)), views_(std::make_shared<Views>()) {
  for (const ModuleDeclaration& declaration : moduleDeclarations()) {
    const ModuleBinding* binding = bindingForClass(declaration.className);
    if (!binding) continue;  // declared, not built: invisible to JavaScript
    if (auto problems = checkBinding(declaration, *binding); !problems.empty()) failRegistration(problems);
    ModuleInfo info;
    info.jsName = std::string(declaration.jsName());
    info.declaration = &declaration;
    info.binding = binding;
    for (const MethodDeclaration& method : declaration.methods) {
      // methods and boundMethods grow together, so one index names both the parsed signature and
      // the function to invoke; call relies on that.
      const ParsedMethod& parsed = info.methods.emplace_back(*parseMethodText(method.methodText, method.jsName));
      auto bound = std::find_if(binding->methods.begin(), binding->methods.end(),
                                [&](const MethodBinding& candidate) { return candidate.selector == parsed.selector; });
      info.boundMethods.push_back(&*bound);
    }
    info.methodQueue = dispatch::makeSerialQueue("jshost." + info.jsName + "Queue", dispatch::QoS::userInitiated);
    // Capturing by reference works because both branches finish the creation before the loop goes
    // on.
    auto create = [&] { info.instance = binding->create(); };
    if (declaration.requiresMainQueueSetup) {
      dispatch::mainQueue()->sync(create);
    } else {
      create();
    }
    // Needs the live object, so it can only come after creation, unlike checkBinding above.
    if (auto problems = checkBaseKind(declaration, *info.instance); !problems.empty()) failRegistration(problems);
    if (auto* emitter = dynamic_cast<EventEmitter*>(info.instance.get())) {
      for (const std::string& event : emitter->supportedEvents()) info.supportedEvents.insert(event);
    }
    // The size before the push is the slot this module will take: the first gets 0, the second 1.
    // emitEvent uses it to find the sender's entry without a search.
    info.instance->bridgeIndex_ = modules_.size();
    info.instance->bridge_.store(this);
    modules_.push_back(std::move(info));
  }
}

// Queued work may hold a module beyond the bridge's life. Clearing the back pointer lets a later
// sendEvent find no host instead of a destroyed one.
Bridge::~Bridge() {
  invalidate();
  for (ModuleInfo& info : modules_) info.instance->bridge_.store(nullptr);
}

std::vector<std::string> Bridge::moduleNames() const {
  std::vector<std::string> names;
  for (const ModuleInfo& info : modules_) names.push_back(info.jsName);
  return names;
}

// The pointer stays good for the bridge's life, since modules_ is not changed after the
// constructor.
const Bridge::ModuleInfo* Bridge::module(std::string_view jsName) const {
  for (const ModuleInfo& info : modules_) {
    if (info.jsName == jsName) return &info;
  }
  return nullptr;
}

const Bridge::ModuleInfo& Bridge::requireModule(std::string_view moduleName) const {
  if (!valid_) throw CallError("the host has been invalidated");
  const ModuleInfo* info = module(moduleName);
  if (!info) throw CallError("no native module named " + std::string(moduleName));
  return *info;
}

// Converts in place. When one argument fails, the earlier ones are already converted, which does
// no harm because call owns its args by value.
void Bridge::convertArguments(const ModuleInfo& info, const ParsedMethod& method, Array& args) {
  auto where = [&] { return info.jsName + "." + method.jsName; };
  if (args.size() != method.argTypes.size()) {
    throw CallError(where() + " was called with " + std::to_string(args.size()) + " arguments but expects " +
                    std::to_string(method.argTypes.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // Read before the move, because the error text needs the type that was given and the
    // moved-from value may no longer tell it.
    const Value::Type given = args[i].type();
    auto value = convertArgument(method.argTypes[i], std::move(args[i]));
    if (!value) {
      throw CallError(where() + ": " + describeArgument(method, i) + " must be " +
                      declaredTypeName(method.argTypes[i]) + ", got " + Value::typeName(given));
    }
    args[i] = std::move(*value);
  }
}

void Bridge::submit(const ModuleInfo& info, dispatch::Work work, CallBatch* batch) {
  if (batch) {
    batch->add(info.methodQueue, std::move(work));
  } else {
    info.methodQueue->async(std::move(work));
  }
}

void Bridge::call(std::string_view moduleName, std::string_view methodName, Array args, PromiseSink onSettle) {
  const ModuleInfo& info = requireModule(moduleName);
  auto method = std::find_if(info.methods.begin(), info.methods.end(),
                             [&](const ParsedMethod& candidate) { return candidate.jsName == methodName; });
  if (method == info.methods.end()) throw CallError(info.jsName + " has no method " + std::string(methodName));
  // The iterator distance is the method's index, which the other overload uses for boundMethods as
  // well.
  call(info, static_cast<std::size_t>(method - info.methods.begin()), std::move(args), std::move(onSettle));
}

void Bridge::call(const ModuleInfo& info, std::size_t methodIndex, Array args, PromiseSink onSettle, CallBatch* batch) {
  if (!valid_) throw CallError("the host has been invalidated");
  const ParsedMethod& method = info.methods[methodIndex];
  convertArguments(info, method, args);
  PromiseResolve resolve;
  PromiseReject reject;
  // For a method without a promise, resolve and reject stay empty and onSettle is dropped.
  if (method.promise) std::tie(resolve, reject) = makePromise(std::move(onSettle));
  submit(
      info,
      [instance = info.instance, bound = info.boundMethods[methodIndex], args = std::move(args), resolve, reject] {
        bound->invoke(*instance, args, resolve, reject);
      },
      batch);
}

// The emitter and event name are checked here, but the count changes on the method queue, so a
// listener added before a call is in place when that call runs.
void Bridge::addListener(std::string_view moduleName, std::string_view eventName, CallBatch* batch) {
  const ModuleInfo& info = requireModule(moduleName);
  auto emitter = std::dynamic_pointer_cast<EventEmitter>(info.instance);
  if (!emitter) throw CallError(info.jsName + " sends no events");
  if (!info.supportedEvents.count(eventName)) {
    throw CallError("`" + std::string(eventName) + "` is not a supported event type for " + info.jsName);
  }
  submit(
      info, [emitter, event = std::string(eventName)] { emitter->addListener(event); }, batch);
}

void Bridge::removeListeners(std::string_view moduleName, int count, CallBatch* batch) {
  const ModuleInfo& info = requireModule(moduleName);
  auto emitter = std::dynamic_pointer_cast<EventEmitter>(info.instance);
  if (!emitter) throw CallError(info.jsName + " sends no events");
  submit(
      info, [emitter, count] { emitter->removeListeners(count); }, batch);
}

// A module that is not a view manager gives an empty dictionary. For the others the caller blocks
// until the main queue has produced the constants.
Dictionary Bridge::constantsOf(std::string_view moduleName) {
  const ModuleInfo& info = requireModule(moduleName);
  auto manager = std::dynamic_pointer_cast<ViewManager>(info.instance);
  if (!manager) return {};
  Dictionary constants;
  dispatch::mainQueue()->sync([&] { constants = manager->constantsToExport(); });
  return constants;
}

const Bridge::ModuleInfo& Bridge::requireViewManager(std::string_view viewName) const {
  const ModuleInfo& info = requireModule(viewName);
  if (!std::dynamic_pointer_cast<ViewManager>(info.instance)) throw CallError(info.jsName + " is not a view");
  return info;
}

void Bridge::checkProperties(const ViewOwner& owner, const Dictionary& props) {
  for (const auto& [name, value] : props) {
    for (const PropertyDeclaration& property : owner.declaration->properties) {
      // Null is skipped because it means a reset, which suits a property of any type. Undeclared
      // names match nothing and raise no error.
      if (property.name != name || value.isNull()) continue;
      if (!convertArgument(*propertyArgType(property.typeName), value)) {
        throw CallError(owner.jsName + ": property " + name + " must be " + std::string(property.typeName) + ", got " +
                        Value::typeName(value.type()));
      }
    }
  }
}

// Returns a copy, so the caller can use the owner after the lock is released and even after
// removeView has erased the entry.
std::optional<Bridge::ViewOwner> Bridge::ownerOf(std::int64_t tag) const {
  std::lock_guard lock(ownersMutex_);
  auto owner = owners_.find(tag);
  if (owner == owners_.end()) return std::nullopt;
  return owner->second;
}

std::int64_t Bridge::createView(std::string_view viewName, const Dictionary& props) {
  const ModuleInfo& info = requireViewManager(viewName);
  ViewOwner owner{info.jsName, info.declaration, info.binding, std::static_pointer_cast<ViewManager>(info.instance)};
  // Comes before the tag is taken, so a refused view leaves neither an owner nor queued work
  // behind.
  checkProperties(owner, props);
  std::int64_t tag = nextTag_++;
  {
    std::lock_guard lock(ownersMutex_);
    // Recorded before the tag is returned, so an updateView made right away finds the owner
    // although the view may not exist yet.
    owners_[tag] = owner;
  }
  dispatch::mainQueue()->async([views = views_, owner, tag, props] {
    auto view = owner.manager->view();
    view->setTag(tag);
    views->apply(owner, *view, props);
    views->byTag[tag] = view;
  });
  return tag;
}

void Bridge::updateView(std::int64_t tag, const Dictionary& props) {
  if (!valid_) throw CallError("the host has been invalidated");
  std::optional<ViewOwner> owner = ownerOf(tag);
  if (!owner) return;
  checkProperties(*owner, props);
  dispatch::mainQueue()->async([views = views_, owner = std::move(*owner), tag, props] {
    // Looked up again here, since the view may have been removed between the queuing of this
    // update and its run.
    auto view = views->byTag.find(tag);
    if (view != views->byTag.end()) views->apply(owner, *view->second, props);
  });
}

// The root gets no entry in owners_, so updateView with its tag does nothing.
void Bridge::setRootView(std::shared_ptr<uikit::UIView> root) {
  dispatch::mainQueue()->async([views = views_, root = std::move(root)] {
    root->setTag(kRootViewTag);
    views->root = root;
    views->byTag[kRootViewTag] = root;
  });
}

void Bridge::addToRootView(std::int64_t tag) {
  dispatch::mainQueue()->async([views = views_, tag] {
    auto view = views->byTag.find(tag);
    // Both views are looked up when the work runs, so a createView or setRootView queued earlier
    // counts. The tag test keeps the root from being added to itself.
    if (views->root && view != views->byTag.end() && tag != kRootViewTag) views->root->addSubview(view->second);
  });
}

void Bridge::removeView(std::int64_t tag) {
  if (tag == kRootViewTag) return;
  {
    std::lock_guard lock(ownersMutex_);
    // Dropping the owner at once makes later updates return early, while those already queued
    // still run before the removal below.
    owners_.erase(tag);
  }
  dispatch::mainQueue()->async([views = views_, tag] {
    auto view = views->byTag.find(tag);
    if (view == views->byTag.end()) return;
    view->second->removeFromSuperview();
    views->byTag.erase(view);
  });
}

std::shared_ptr<uikit::UIView> Bridge::viewForTag(std::int64_t tag) const {
  auto view = views_->byTag.find(tag);
  return view == views_->byTag.end() ? nullptr : view->second;
}

void Bridge::invalidate() {
  // The exchange lets only the first caller go on, so each module is invalidated once. It also
  // refuses new calls before the queues are drained.
  if (valid_.exchange(false) == false) return;
  for (ModuleInfo& info : modules_) {
    // The queue is serial and sync waits, so calls queued earlier finish before the module's
    // invalidate runs.
    info.methodQueue->sync([&] { info.instance->invalidate(); });
  }
}

void Bridge::emitEvent(const Module& sender, const std::string& name, Value body) {
  if (!valid_ || !options_.eventSink) return;
  const ModuleInfo& info = modules_[sender.bridgeIndex_];
  // Confirms that the entry at this index really is the sender, so an event is not reported under
  // another module's name.
  if (info.instance.get() != &sender) return;
  if (!info.supportedEvents.count(name)) {
    std::fprintf(stderr, "%s sent `%s`, which it does not list among its events\n", info.jsName.c_str(), name.c_str());
    return;
  }
  options_.eventSink(info.jsName, name, body);
}

void EventEmitter::sendEvent(const std::string& name, Value body) {
  // With no listeners the event is dropped, not kept for later ones.
  if (listenerCount() == 0) return;
  if (Bridge* host = bridge()) host->emitEvent(*this, name, std::move(body));
}

// One count covers the module's events together, so the name is not used. startObserving runs only
// on the step from 0 to 1, outside the lock, so an override may call listenerCount or sendEvent
// freely.
void EventEmitter::addListener(const std::string&) {
  bool first = false;
  {
    std::lock_guard lock(listenersMutex_);
    first = ++listenerCount_ == 1;
  }
  if (first) startObserving();
}

void EventEmitter::removeListeners(int count) {
  bool last = false;
  {
    std::lock_guard lock(listenersMutex_);
    const int listening = listenerCount_.load();
    if (listening == 0) return;
    // Clamps at zero: removing 5 of 3 listeners leaves 0 and stops observing, removing 2 leaves 1
    // and goes on. The early return above keeps stopObserving from running twice in a row.
    const int left = count >= listening ? 0 : listening - count;
    listenerCount_.store(left);
    last = left == 0;
  }
  if (last) stopObserving();
}

int EventEmitter::listenerCount() const { return listenerCount_.load(std::memory_order_acquire); }

}  // namespace jshost
