// The host's module registry. Declarations say what the JavaScript layer may
// call (names, method texts, property types); bindings give the native
// implementation of a declared class. A class is visible to JavaScript only
// when it has both. Both are registered before `main`, from static
// constructors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "jshost/Module.h"
#include "jshost/Promise.h"
#include "jshost/Value.h"

namespace uikit {
class UIView;
}

namespace jshost {

enum class BaseKind { plain, eventEmitter, viewManager };

// The method text names the argument types below; promise methods end with
// the parts "resolver:(HostPromiseResolveBlock)resolve
// rejecter:(HostPromiseRejectBlock)reject".
inline constexpr std::string_view kResolveType = "HostPromiseResolveBlock";
inline constexpr std::string_view kRejectType = "HostPromiseRejectBlock";

struct MethodDeclaration {
  std::string_view jsName;  // empty: the text before the first ":"
  std::string_view methodText;
  bool isSync = false;
};

struct PropertyDeclaration {
  std::string_view name;
  std::string_view typeName;  // "NSString", "BOOL" or "CGFloat"
};

struct ModuleDeclaration {
  std::string_view className;
  std::string_view exportedName;  // the class's runtime name
  BaseKind kind = BaseKind::plain;
  std::string_view moduleName;  // empty: the exported name is the JavaScript name
  bool requiresMainQueueSetup = false;
  std::vector<MethodDeclaration> methods;
  std::vector<PropertyDeclaration> properties;
  std::vector<std::string_view> constants;  // names of the exported constants

  std::string_view jsName() const { return moduleName.empty() ? exportedName : moduleName; }
};

// Argument kinds, by declared type.
enum class ArgType { string, number, boolean, integer, dictionary, stringArray, viewTag };

std::optional<ArgType> argTypeForDeclaredType(std::string_view declaredType);
const char* declaredTypeName(ArgType type);

// A view tag: a number that must be present.
struct ViewTag {
  std::int64_t value = 0;
};

// A method text taken apart.
struct ParsedMethod {
  std::string jsName;
  std::string selector;           // "connect:account:token:roomId:resolver:rejecter:"
  std::vector<ArgType> argTypes;  // JavaScript arguments only
  std::vector<std::string> argNames;
  bool promise = false;
};
// Answers nothing when the text is malformed or names an unknown type.
std::optional<ParsedMethod> parseMethodText(std::string_view methodText, std::string_view jsName = {});

struct MethodBinding {
  std::string selector;
  std::vector<ArgType> argTypes;
  bool promise = false;
  // Arguments arrive converted to their declared kinds (integers and view
  // tags as numbers, text arrays as arrays of text).
  std::function<void(Module&, const Array& args, PromiseResolve, PromiseReject)> invoke;
};

struct PropertyBinding {
  std::string name;
  std::string typeName;
  std::function<void(uikit::UIView&, const Value&)> set;
  // Gives `view` the value the property has on `defaults`, a new view.
  std::function<void(uikit::UIView& view, const uikit::UIView& defaults)> reset;
};

struct ModuleBinding {
  std::string className;
  std::function<std::shared_ptr<Module>()> create;
  std::vector<MethodBinding> methods;
  std::vector<PropertyBinding> properties;
};

void registerModule(ModuleDeclaration declaration);
void bindModule(ModuleBinding binding);

// Every declaration, in registration order.
const std::vector<ModuleDeclaration>& moduleDeclarations();
const ModuleBinding* bindingForClass(std::string_view className);

// Checks that a binding implements its declaration: every declared method by
// its selector with the declared argument kinds, every property by name and
// type. Answers the problems found, empty when it matches.
std::vector<std::string> checkBinding(const ModuleDeclaration& declaration, const ModuleBinding& binding);
// Checks that the module made for a declaration is of its declared base kind.
std::vector<std::string> checkBaseKind(const ModuleDeclaration& declaration, const Module& instance);

namespace detail {

template <class T>
using Plain = std::remove_cvref_t<T>;

template <class T>
constexpr ArgType argTypeOf() {
  using P = Plain<T>;
  if constexpr (std::is_same_v<P, std::string>)
    return ArgType::string;
  else if constexpr (std::is_same_v<P, double>)
    return ArgType::number;
  else if constexpr (std::is_same_v<P, bool>)
    return ArgType::boolean;
  else if constexpr (std::is_same_v<P, std::int64_t>)
    return ArgType::integer;
  else if constexpr (std::is_same_v<P, Dictionary>)
    return ArgType::dictionary;
  else if constexpr (std::is_same_v<P, std::vector<std::string>>)
    return ArgType::stringArray;
  else if constexpr (std::is_same_v<P, ViewTag>)
    return ArgType::viewTag;
  else
    static_assert(sizeof(T) == 0, "not a bridgeable argument type");
}

template <class T>
Plain<T> fromValue(const Value& value) {
  using P = Plain<T>;
  if constexpr (std::is_same_v<P, std::string>)
    return value.asString();
  else if constexpr (std::is_same_v<P, double>)
    return value.asNumber();
  else if constexpr (std::is_same_v<P, bool>)
    return value.asBool();
  // Integers and view tags arrive range-checked; 0 only guards the cast.
  else if constexpr (std::is_same_v<P, std::int64_t>)
    return truncatedInteger(value.asNumber()).value_or(0);
  else if constexpr (std::is_same_v<P, Dictionary>)
    return value.asDictionary();
  else if constexpr (std::is_same_v<P, ViewTag>)
    return ViewTag{truncatedInteger(value.asNumber()).value_or(0)};
  else {
    std::vector<std::string> texts;
    for (const Value& element : value.asArray()) texts.push_back(element.asString());
    return texts;
  }
}

template <class Tuple, size_t N = std::tuple_size_v<Tuple>>
constexpr bool endsWithPromisePair() {
  if constexpr (N < 2) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<N - 2, Tuple>, PromiseResolve> &&
           std::is_same_v<std::tuple_element_t<N - 1, Tuple>, PromiseReject>;
  }
}

template <class Tuple>
constexpr size_t jsArgCount() {
  return std::tuple_size_v<Tuple> - (endsWithPromisePair<Tuple>() ? 2 : 0);
}

template <class Tuple, size_t... I>
std::vector<ArgType> argTypesOf(std::index_sequence<I...>) {
  return {argTypeOf<std::tuple_element_t<I, Tuple>>()...};
}

template <class M, class... A, size_t... I>
void call(M& module, void (M::*fn)(A...), const Array& args, PromiseResolve& resolve, PromiseReject& reject,
          std::index_sequence<I...>) {
  using Tuple = std::tuple<Plain<A>...>;
  if constexpr (endsWithPromisePair<Tuple>()) {
    (module.*fn)(fromValue<std::tuple_element_t<I, Tuple>>(args[I])..., std::move(resolve), std::move(reject));
  } else {
    (void)resolve;
    (void)reject;
    (module.*fn)(fromValue<std::tuple_element_t<I, Tuple>>(args[I])...);
  }
}

}  // namespace detail

// A method of class M. It is a promise method when its last two parameters
// are PromiseResolve and PromiseReject; the others are its JavaScript
// arguments: std::string (text), double (number), bool, std::int64_t
// (integer), Dictionary, std::vector<std::string> (text array), ViewTag.
template <class M, class... A>
MethodBinding method(std::string selector, void (M::*fn)(A...)) {
  using Tuple = std::tuple<detail::Plain<A>...>;
  constexpr size_t count = detail::jsArgCount<Tuple>();
  MethodBinding binding;
  binding.selector = std::move(selector);
  binding.argTypes = detail::argTypesOf<Tuple>(std::make_index_sequence<count>{});
  binding.promise = detail::endsWithPromisePair<Tuple>();
  binding.invoke = [fn](Module& module, const Array& args, PromiseResolve resolve, PromiseReject reject) {
    detail::call(static_cast<M&>(module), fn, args, resolve, reject, std::make_index_sequence<count>{});
  };
  return binding;
}

// A view property set through `void V::setter(T)` and read through
// `V::getter() const`, which null resets from a new view; T is std::string
// for "NSString", bool for "BOOL", double for "CGFloat".
template <class V, class T, class G>
PropertyBinding property(std::string name, void (V::*setter)(T), G (V::*getter)() const) {
  using P = detail::Plain<T>;
  static_assert(std::is_same_v<P, std::string> || std::is_same_v<P, bool> || std::is_same_v<P, double>,
                "view properties are text, boolean or floating point");
  PropertyBinding binding;
  binding.name = std::move(name);
  binding.typeName = std::is_same_v<P, std::string> ? "NSString" : std::is_same_v<P, bool> ? "BOOL" : "CGFloat";
  binding.set = [setter](uikit::UIView& view, const Value& value) {
    auto* typed = dynamic_cast<V*>(&view);
    if (typed) (typed->*setter)(detail::fromValue<T>(value));
  };
  binding.reset = [setter, getter](uikit::UIView& view, const uikit::UIView& defaults) {
    auto* typed = dynamic_cast<V*>(&view);
    auto* model = dynamic_cast<const V*>(&defaults);
    if (typed && model) (typed->*setter)((model->*getter)());
  };
  return binding;
}

// Registers `binding` for the class when the program image loads:
//   static const jshost::Binder binder{makeBinding()};
struct Binder {
  explicit Binder(ModuleBinding binding) { bindModule(std::move(binding)); }
};
struct Declarer {
  explicit Declarer(ModuleDeclaration declaration) { registerModule(std::move(declaration)); }
};

}  // namespace jshost
