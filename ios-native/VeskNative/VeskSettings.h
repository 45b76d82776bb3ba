// Built-in settings: service endpoints, the handshake key and the client
// identity values. Each can be overridden for development and tests by the
// environment variable "VESK_" + the name in upper case, or in-process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::settings {

struct Setting {
  const char* name;
  const char* defaultValue;
  const char* meaning;
};

// Every setting, in the order the README lists them.
const std::vector<Setting>& all();

// The in-process override, else the environment variable, else the default.
// Asking for a name that is not a setting is a programming error and aborts.
std::string value(std::string_view name);
double number(std::string_view name);

// permission_prompt_answer: true for "grant", false for "deny", nothing for
// any other text.
std::optional<bool> permissionPromptsGranted();

// For tests and the development runner; wins over the environment.
void override(std::string_view name, std::string value);
void clearOverride(std::string_view name);

std::string environmentName(std::string_view name);

}  // namespace vesk::settings
