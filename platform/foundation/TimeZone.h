// Stand-in for Foundation's time zone: a zone by its identifier
// ("Asia/Shanghai"), and the device's current one, which is the host's unless
// a test set another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace foundation {

class TimeZone {
 public:
  static TimeZone current();
  // Nothing for an identifier the time zone database does not know.
  static std::optional<TimeZone> withIdentifier(std::string_view identifier);

  const std::string& identifier() const { return identifier_; }
  bool operator==(const TimeZone&) const = default;

 private:
  explicit TimeZone(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string identifier_;
};

}  // namespace foundation
