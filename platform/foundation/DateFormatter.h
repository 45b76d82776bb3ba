// Stand-in for Foundation's DateFormatter with a fixed pattern ("yyyyMMdd_HHmmss"
// style, ICU's pattern letters), in the process's default locale, calendar and
// time zone (ICU's defaults: LANG and TZ). Safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace foundation {

class DateFormatter {
 public:
  void setDateFormat(std::string pattern) { pattern_ = std::move(pattern); }
  const std::string& dateFormat() const { return pattern_; }
  // Empty when the pattern cannot be used.
  std::string string(std::chrono::system_clock::time_point date) const;

 private:
  std::string pattern_;
};

}  // namespace foundation
