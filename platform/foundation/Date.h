// Stand-in for Foundation's Date: a moment as seconds since 1970 in double
// precision, as the phone keeps them (so a date reaches the year 9999 and
// beyond), and the wall clock, which tests pin and advance.
#pragma once

#include <chrono>

namespace foundation {

using TimeInterval = double;

class Date : public std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>> {
 public:
  using Base = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;
  using Base::Base;
  Date(const Base& moment) : Base(moment) {}  // NOLINT: implicit, so time arithmetic stays a Date

  // The wall clock: the system's, unless a test pinned it.
  static Date now();
  static Date fromTimeIntervalSince1970(TimeInterval seconds) { return Date(duration(seconds)); }
  TimeInterval timeIntervalSince1970() const { return time_since_epoch().count(); }
};

}  // namespace foundation
