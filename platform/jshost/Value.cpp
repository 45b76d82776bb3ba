/*
 * Reads a Value by type and writes it as JSON. The typed reads check the type first and fall back
 * to an empty value, and lookup, contains and size build on them, so a chain of lookups through
 * absent members ends in null instead of failing. toJson recurses through arrays and dictionaries,
 * appending to a single string.
 */
#include "Value.h"

#include <cmath>
#include <cstdio>

namespace jshost {
namespace {

// Lookups answer by reference, so an absent element needs an object that outlives the call; this
// one is shared by all of them.
const Value& nullValue() {
  static const Value value;
  return value;
}

void appendJsonString(std::string& out, const std::string& text) {
  out += '"';
  // Unsigned matters: as negative chars, the bytes of non-ASCII text would pass the test for c <
  // 0x20 and be escaped, whereas here they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void appendJsonNumber(std::string& out, double n) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(n)) {
    out += "null";
    return;
  }
  char text[32];
  // Whole numbers below 1e15 are written without fraction or exponent, so 3.0 becomes 3. The rest
  // get 17 significant digits, enough to read back the same double, at the price of 0.1 appearing
  // as 0.10000000000000001.
  if (n == std::trunc(n) && std::fabs(n) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", n);
  } else {
    std::snprintf(text, sizeof text, "%.17g", n);
  }
  out += text;
}

void appendJson(std::string& out, const Value& value) {
  // type() is the variant's index cast to the enum, so enumerators and variant alternatives must
  // be kept in the same order.
  switch (value.type()) {
    case Value::Type::null:
      out += "null";
      break;
    case Value::Type::boolean:
      out += value.asBool() ? "true" : "false";
      break;
    case Value::Type::number:
      appendJsonNumber(out, value.asNumber());
      break;
    case Value::Type::string:
      appendJsonString(out, value.asString());
      break;
    case Value::Type::array: {
      out += '[';
      const char* separator = "";
      for (const Value& element : value.asArray()) {
        out += separator;
        appendJson(out, element);
        separator = ",";
      }
      out += ']';
      break;
    }
    case Value::Type::dictionary: {
      out += '{';
      const char* separator = "";
      // The map iterates in key order, so equal dictionaries give equal text however they were
      // filled.
      for (const auto& [key, element] : value.asDictionary()) {
        out += separator;
        appendJsonString(out, key);
        out += ':';
        appendJson(out, element);
        separator = ",";
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// The check comes first because std::get throws on a type mismatch. A number such as 1 therefore
// reads as false, with no conversion.
bool Value::asBool() const { return isBool() && std::get<bool>(data_); }

double Value::asNumber() const { return isNumber() ? std::get<double>(data_) : 0.0; }

const std::string& Value::asString() const {
  static const std::string empty;
  return isString() ? std::get<std::string>(data_) : empty;
}

const Array& Value::asArray() const {
  static const Array empty;
  return isArray() ? std::get<Array>(data_) : empty;
}

const Dictionary& Value::asDictionary() const {
  static const Dictionary empty;
  return isDictionary() ? std::get<Dictionary>(data_) : empty;
}

const Value& Value::operator[](std::string_view key) const {
  const Dictionary& dictionary = asDictionary();
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullValue() : it->second;
}

const Value& Value::operator[](size_t index) const {
  const Array& array = asArray();
  return index < array.size() ? array[index] : nullValue();
}

bool Value::contains(std::string_view key) const { return asDictionary().count(key) > 0; }

// Counts elements or members only; a string answers 0 whatever its length.
size_t Value::size() const {
  if (isArray()) return asArray().size();
  if (isDictionary()) return asDictionary().size();
  return 0;
}

std::optional<std::int64_t> truncatedInteger(double number) {
  // -2^63 and 2^63 are exact doubles; NaN fails both comparisons.
  constexpr double kLimit = 9223372036854775808.0;
  double truncated = std::trunc(number);
  // The upper bound is exclusive because 2^63 is one more than the largest 64-bit integer, while
  // -2^63 itself fits. Written as a negation so that NaN is refused too; -2.9 passes as -2.
  if (!(truncated >= -kLimit && truncated < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(truncated);
}

std::string Value::toJson() const {
  std::string out;
  appendJson(out, *this);
  return out;
}

const char* Value::typeName(Type type) {
  switch (type) {
    case Type::null:
      return "null";
    case Type::boolean:
      return "boolean";
    case Type::number:
      return "number";
    case Type::string:
      return "string";
    case Type::array:
      return "array";
    case Type::dictionary:
      return "object";
  }
  return "unknown";
}

}  // namespace jshost
