// What crosses the bridge between JavaScript and native code: null, boolean,
// number, text, array, or dictionary with text keys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace jshost {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Type { null, boolean, number, string, array, dictionary };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int n) : data_(static_cast<double>(n)) {}
  Value(long n) : data_(static_cast<double>(n)) {}
  Value(long long n) : data_(static_cast<double>(n)) {}
  Value(unsigned n) : data_(static_cast<double>(n)) {}
  Value(unsigned long n) : data_(static_cast<double>(n)) {}
  Value(unsigned long long n) : data_(static_cast<double>(n)) {}
  Value(double n) : data_(n) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Dictionary d) : data_(std::move(d)) {}

  Type type() const { return static_cast<Type>(data_.index()); }
  bool isNull() const { return type() == Type::null; }
  bool isBool() const { return type() == Type::boolean; }
  bool isNumber() const { return type() == Type::number; }
  bool isString() const { return type() == Type::string; }
  bool isArray() const { return type() == Type::array; }
  bool isDictionary() const { return type() == Type::dictionary; }

  // Typed reads; reading the wrong type answers the type's empty value.
  bool asBool() const;
  double asNumber() const;
  const std::string& asString() const;
  const Array& asArray() const;
  const Dictionary& asDictionary() const;

  // Dictionary member or array element; null when absent or not a container.
  const Value& operator[](std::string_view key) const;
  const Value& operator[](size_t index) const;
  bool contains(std::string_view key) const;
  size_t size() const;

  // For converters that fill a value in place: makes it an empty array or
  // dictionary and answers it.
  Array& emplaceArray() { return data_.emplace<Array>(); }
  Dictionary& emplaceDictionary() { return data_.emplace<Dictionary>(); }

  bool operator==(const Value& other) const { return data_ == other.data_; }

  // JSON text, for printing and for tests.
  std::string toJson() const;
  static const char* typeName(Type type);

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, Dictionary> data_;
};

// The number truncated toward zero, when that fits a 64-bit signed integer;
// nothing for NaN, the infinities and numbers beyond the range. A plain
// cast of such a number is undefined behaviour.
std::optional<std::int64_t> truncatedInteger(double number);

}  // namespace jshost
