/*
 * Turns JSON text into the bridge's own values by recursion and hands out the top-level object as
 * a dictionary; text that does not parse, or parses to something other than an object, gives
 * nothing instead of throwing.
 */
#include "appframework/InitialProps.h"

#include <nlohmann/json.hpp>

namespace appframework {
namespace {

jshost::Value valueOf(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::boolean:
      return json.get<bool>();
    // Integers become doubles too, so one beyond 2^53 can lose its last digits.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return json.get<double>();
    case nlohmann::json::value_t::string:
      return json.get<std::string>();
    case nlohmann::json::value_t::array: {
      jshost::Array array;
      for (const auto& element : json) array.push_back(valueOf(element));
      return array;
    }
    case nlohmann::json::value_t::object: {
      jshost::Dictionary dictionary;
      for (const auto& [key, element] : json.items()) dictionary.emplace(key, valueOf(element));
      return dictionary;
    }
    default:
      // JSON null ends here and keeps its place in an array or its key in an object.
      return jshost::Value();
  }
}

}  // namespace

std::optional<jshost::Dictionary> parseInitialProps(std::string_view text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;  // a discarded parse is no object either
  return valueOf(json).asDictionary();
}

}  // namespace appframework
