/*
 * Keeps the declarations and bindings of the whole process in two lists and checks one against the
 * other. Method texts are parsed into a selector and argument kinds, and the selector is what
 * joins a declared method to its implementation. Registration takes the mutex but the lookups do
 * not, so they count on registration being over by then.
 */
#include "Registry.h"

#include <mutex>

namespace jshost {
namespace {

struct RegistryData {
  std::mutex mutex;
  std::vector<ModuleDeclaration> declarations;
  std::vector<ModuleBinding> bindings;
};

// Static constructors of other files fill it, so it is made on first use.
RegistryData& registry() {
  // Never deleted, so it can still be used while static objects are being destroyed.
  static auto* data = new RegistryData();
  return *data;
}

// Read in both directions. The spelling must match exactly, spaces included: "NSString *" is
// known, "NSString*" is not.
constexpr std::pair<std::string_view, ArgType> kDeclaredTypes[] = {
    {"NSString *", ArgType::string},
    {"double", ArgType::number},
    {"BOOL", ArgType::boolean},
    {"NSInteger", ArgType::integer},
    {"NSDictionary *", ArgType::dictionary},
    {"NSArray<NSString *> *", ArgType::stringArray},
    {"nonnull NSNumber *", ArgType::viewTag},
};

bool isBlank(char c) { return c == ' '; }

// One "part:(type)name" of a method text.
struct MethodPart {
  std::string_view selectorPart;
  std::string_view type;
  std::string_view name;
};

// Cuts the text into parts from left to right and gives up at the first one that does not fit. The
// views point into `text`, which must outlive them.
std::optional<std::vector<MethodPart>> splitMethodText(std::string_view text) {
  std::vector<MethodPart> parts;
  size_t at = 0;
  while (at < text.size()) {
    size_t colon = text.find(':', at);
    if (colon == std::string_view::npos) return std::nullopt;
    MethodPart part;
    part.selectorPart = text.substr(at, colon - at);
    // A part runs up to the next colon, so a blank in it means a stray word: in "a:(double)x b
    // c:(double)y" the second part would be "b c".
    if (part.selectorPart.empty() || part.selectorPart.find(' ') != std::string_view::npos) return std::nullopt;
    if (colon + 1 >= text.size() || text[colon + 1] != '(') return std::nullopt;
    size_t close = text.find(')', colon);
    if (close == std::string_view::npos) return std::nullopt;
    // Skips the colon and the parenthesis: in "go:(double)x" the colon is at 2 and the close at
    // 10, which gives 6 characters from 4, "double".
    part.type = text.substr(colon + 2, close - colon - 2);
    size_t nameEnd = close + 1;
    while (nameEnd < text.size() && !isBlank(text[nameEnd])) ++nameEnd;
    part.name = text.substr(close + 1, nameEnd - close - 1);
    if (part.name.empty()) return std::nullopt;
    parts.push_back(part);
    at = nameEnd;
    while (at < text.size() && isBlank(text[at])) ++at;
  }
  return parts;
}

}  // namespace

std::optional<ArgType> argTypeForDeclaredType(std::string_view declaredType) {
  for (const auto& [name, type] : kDeclaredTypes) {
    if (name == declaredType) return type;
  }
  return std::nullopt;
}

const char* declaredTypeName(ArgType type) {
  for (const auto& [name, known] : kDeclaredTypes) {
    // The names are views of whole string literals, so data() ends with a NUL and serves as a C
    // string.
    if (known == type) return name.data();
  }
  return "?";
}

std::optional<ParsedMethod> parseMethodText(std::string_view methodText, std::string_view jsName) {
  ParsedMethod parsed;
  if (methodText.find(':') == std::string_view::npos) {
    // A method without arguments: the text is the name.
    if (methodText.empty() || methodText.find(' ') != std::string_view::npos) return std::nullopt;
    parsed.selector = std::string(methodText);
    parsed.jsName = jsName.empty() ? parsed.selector : std::string(jsName);
    return parsed;
  }
  auto parts = splitMethodText(methodText);
  if (!parts) return std::nullopt;
  size_t count = parts->size();
  // Both must be there, last and in this order. A lone resolver or rejecter is looked up as an
  // ordinary argument below and makes the text malformed. For "load:(NSString *)key" followed by
  // the pair, count is 3 and jsCount 1: the selector is "load:resolver:rejecter:", with one string
  // argument.
  parsed.promise = count >= 2 && (*parts)[count - 2].type == kResolveType && (*parts)[count - 1].type == kRejectType;
  size_t jsCount = parsed.promise ? count - 2 : count;
  for (size_t i = 0; i < count; ++i) {
    const MethodPart& part = (*parts)[i];
    parsed.selector += std::string(part.selectorPart) + ":";
    // The promise parts belong to the selector but are no JavaScript arguments.
    if (i >= jsCount) continue;
    auto type = argTypeForDeclaredType(part.type);
    if (!type) return std::nullopt;
    parsed.argTypes.push_back(*type);
    parsed.argNames.emplace_back(part.name);
  }
  parsed.jsName = jsName.empty() ? std::string(methodText.substr(0, methodText.find(':'))) : std::string(jsName);
  return parsed;
}

void registerModule(ModuleDeclaration declaration) {
  std::lock_guard lock(registry().mutex);
  registry().declarations.push_back(std::move(declaration));
}

void bindModule(ModuleBinding binding) {
  std::lock_guard lock(registry().mutex);
  registry().bindings.push_back(std::move(binding));
}

// Hands out the list itself, without the lock: a later registration may move its elements.
const std::vector<ModuleDeclaration>& moduleDeclarations() { return registry().declarations; }

const ModuleBinding* bindingForClass(std::string_view className) {
  // The first binding of a class wins if it was bound twice. The pointer holds until the next
  // bindModule().
  for (const ModuleBinding& binding : registry().bindings) {
    if (binding.className == className) return &binding;
  }
  return nullptr;
}

std::vector<std::string> checkBinding(const ModuleDeclaration& declaration, const ModuleBinding& binding) {
  std::vector<std::string> problems;
  const std::string where = std::string(declaration.className) + ".";
  for (const MethodDeclaration& method : declaration.methods) {
    auto parsed = parseMethodText(method.methodText, method.jsName);
    if (!parsed) {
      // Without a selector there is nothing to look up. An implementation meant for this text is
      // then reported as undeclared by the second pass as well.
      problems.push_back(where + std::string(method.methodText) + ": malformed method text");
      continue;
    }
    const MethodBinding* bound = nullptr;
    for (const MethodBinding& candidate : binding.methods) {
      // No break: of several bindings with the same selector, the last one is compared.
      if (candidate.selector == parsed->selector) bound = &candidate;
    }
    if (!bound) {
      problems.push_back(where + parsed->selector + ": not implemented");
    } else if (bound->argTypes != parsed->argTypes || bound->promise != parsed->promise) {
      problems.push_back(where + parsed->selector + ": implementation does not take the declared arguments");
    }
  }
  // The other direction, for methods only: a bound property that was not declared is no problem
  // here.
  for (const MethodBinding& bound : binding.methods) {
    bool declared = false;
    for (const MethodDeclaration& method : declaration.methods) {
      auto parsed = parseMethodText(method.methodText, method.jsName);
      declared = declared || (parsed && parsed->selector == bound.selector);
    }
    if (!declared) problems.push_back(where + bound.selector + ": implemented but not declared");
  }
  for (const PropertyDeclaration& property : declaration.properties) {
    const PropertyBinding* bound = nullptr;
    for (const PropertyBinding& candidate : binding.properties) {
      if (candidate.name == property.name) bound = &candidate;
    }
    if (!bound) {
      problems.push_back(where + std::string(property.name) + ": property not implemented");
    } else if (bound->typeName != property.typeName) {
      problems.push_back(where + std::string(property.name) + ": property type differs");
    }
  }
  return problems;
}

namespace {

BaseKind baseKindOf(const Module& instance) {
  // Looks at the dynamic type, so a class further down from either base counts as that kind.
  if (dynamic_cast<const ViewManager*>(&instance)) return BaseKind::viewManager;
  if (dynamic_cast<const EventEmitter*>(&instance)) return BaseKind::eventEmitter;
  return BaseKind::plain;
}

const char* baseKindName(BaseKind kind) {
  switch (kind) {
    case BaseKind::plain:
      return "a plain module";
    case BaseKind::eventEmitter:
      return "an event emitter";
    case BaseKind::viewManager:
      return "a view manager";
  }
  return "?";
}

}  // namespace

std::vector<std::string> checkBaseKind(const ModuleDeclaration& declaration, const Module& instance) {
  BaseKind actual = baseKindOf(instance);
  // The kinds must be equal: an event emitter declared as a plain module is reported too.
  if (actual == declaration.kind) return {};
  return {std::string(declaration.className) + ": declared as " + baseKindName(declaration.kind) + " but is " +
          baseKindName(actual)};
}

}  // namespace jshost
