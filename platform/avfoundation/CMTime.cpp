/*
 * Builds and reads rational times, value over timescale, in which flags mark the special cases.
 * Indefinite and infinite times count as valid but not numeric, so arithmetic has to look at the
 * flags before the value. Ranges are computed through seconds() and rounded back to a timescale.
 */
#include "avfoundation/CMTime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace avfoundation {

CMTime CMTime::make(std::int64_t value, std::int32_t timescale) {
  CMTime time;
  time.value = value;
  time.timescale = timescale;
  time.isValid = timescale > 0;
  return time;
}

CMTime CMTime::makeWithSeconds(double seconds, std::int32_t preferredTimescale) {
  if (std::isnan(seconds)) return invalid();
  if (std::isinf(seconds)) return seconds > 0 ? positiveInfinity() : negativeInfinity();
  // Halves round away from zero: 1.5 s at 600 gives 900/600, and 0.001 s gives 1/600.
  return make(static_cast<std::int64_t>(std::llround(seconds * preferredTimescale)), preferredTimescale);
}

CMTime CMTime::indefinite() {
  CMTime time = make(0, 1);
  time.isIndefinite = true;
  return time;
}

CMTime CMTime::positiveInfinity() {
  CMTime time = make(0, 1);
  time.isPositiveInfinity = true;
  return time;
}

CMTime CMTime::negativeInfinity() {
  CMTime time = make(0, 1);
  time.isNegativeInfinity = true;
  return time;
}

double CMTime::seconds() const {
  // Checked first because an invalid time may have a timescale of zero, which the division below
  // must not meet.
  if (!isValid || isIndefinite) return std::numeric_limits<double>::quiet_NaN();
  if (isPositiveInfinity) return std::numeric_limits<double>::infinity();
  if (isNegativeInfinity) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(value) / timescale;
}

bool CMTimeRange::isValid() const {
  // The start must be a finite time, but a positively infinite duration is allowed and gives an
  // open-ended range.
  return start.isNumeric() && duration.isValid && !duration.isIndefinite && !duration.isNegativeInfinity &&
         duration.seconds() >= 0;
}

CMTime CMTimeRange::end() const {
  if (!isValid()) return CMTime::invalid();
  if (duration.isPositiveInfinity) return CMTime::positiveInfinity();
  // The finer timescale loses less to rounding: 300/600 plus 30/30 ends at 900/600, which is 1.5
  // s.
  return CMTime::makeWithSeconds(start.seconds() + duration.seconds(), std::max(start.timescale, duration.timescale));
}

double CACurrentMediaTime() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace avfoundation
