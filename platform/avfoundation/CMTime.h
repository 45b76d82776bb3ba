// Stand-in for CoreMedia's rational time and time range, and CoreAnimation's
// host clock.
#pragma once

#include <cstdint>

namespace avfoundation {

struct CMTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  bool isValid = false;
  bool isIndefinite = false;
  bool isPositiveInfinity = false;
  bool isNegativeInfinity = false;

  static CMTime make(std::int64_t value, std::int32_t timescale);
  // Rounded to the nearest unit of the preferred timescale, as CoreMedia does.
  static CMTime makeWithSeconds(double seconds, std::int32_t preferredTimescale);
  static CMTime zero() { return make(0, 1); }
  static CMTime invalid() { return {}; }
  static CMTime indefinite();
  static CMTime positiveInfinity();
  static CMTime negativeInfinity();

  bool isNumeric() const { return isValid && !isIndefinite && !isPositiveInfinity && !isNegativeInfinity; }
  // NaN for invalid and indefinite times, +-infinity for the infinities.
  double seconds() const;
};

struct CMTimeRange {
  CMTime start;
  CMTime duration;

  static CMTimeRange make(CMTime start, CMTime duration) { return {start, duration}; }
  bool isValid() const;
  CMTime end() const;
};

// The host's monotonic clock in seconds (the player's host time).
double CACurrentMediaTime();

}  // namespace avfoundation
