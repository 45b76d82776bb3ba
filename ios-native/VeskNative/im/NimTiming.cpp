/*
 * Derives the time-outs in use from the defaults: the scale setting is read, checked and applied
 * to every field through a table of member pointers. The reconnect wait is then computed from
 * whichever set of values it is called on, so it shrinks along with them.
 */
#include "im/NimTiming.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "VeskSettings.h"

namespace vesk::im {
namespace {

// Bounds the shift in backoffDelay, so a long run of failures cannot overflow it; 2^5 times the
// default base of 1000 ms already exceeds the default cap.
constexpr int kMaxBackoffExponent = 5;

constexpr NimTiming::Ms NimTiming::*kFields[] = {
    &NimTiming::chatroomConnectTimeout,
    &NimTiming::commonlinkConnectTimeout,
    &NimTiming::readPoll,
    &NimTiming::chatroomHandshakeTimeout,
    &NimTiming::chatroomEnterTimeout,
    &NimTiming::commonlinkHandshakeTimeout,
    &NimTiming::commonlinkLoginTimeout,
    &NimTiming::linkWriteTimeout,
    &NimTiming::heartbeatInterval,
    &NimTiming::roomInfoPollInterval,
    &NimTiming::backoffBase,
    &NimTiming::backoffCap,
    &NimTiming::chatroomSendTimeout,
    &NimTiming::historyTimeout,
    &NimTiming::requestWaitMargin,
    &NimTiming::qchatNimLoginWait,
    &NimTiming::qchatAddressRequestTimeout,
    &NimTiming::qchatAddressRetryStep,
    &NimTiming::qchatSubscribeTimeout,
    &NimTiming::qchatSendTimeout,
    &NimTiming::qchatRtcMembersTimeout,
    &NimTiming::channelSwitchTimeout,
    &NimTiming::locationQueryTimeout,
    &NimTiming::dohRequestTimeout,
    &NimTiming::httpWaitMargin,
    &NimTiming::dohCacheLifetime,
};
// A new field must be added to kFields too, or it would escape the scale.
static_assert(sizeof(NimTiming) == std::size(kFields) * sizeof(NimTiming::Ms));

NimTiming::Ms scale(NimTiming::Ms value, double factor) {
  // Zero and negative values pass through unscaled, so the minimum of 1 below applies only to
  // positive ones: 1000 ms times 0.0001 rounds to 0 and becomes 1 ms.
  if (value.count() <= 0) return value;
  auto scaled = static_cast<NimTiming::Ms::rep>(std::llround(static_cast<double>(value.count()) * factor));
  return NimTiming::Ms(std::max<NimTiming::Ms::rep>(scaled, 1));
}

}  // namespace

NimTiming NimTiming::current() {
  double factor = settings::number("im_time_scale");
  if (!std::isfinite(factor) || factor <= 0) factor = 1;
  return defaults().scaled(factor);
}

NimTiming NimTiming::scaled(double factor) const {
  NimTiming t = *this;
  for (Ms NimTiming::*field : kFields) t.*field = scale(t.*field, factor);
  return t;
}

NimTiming::Ms NimTiming::backoffDelay(int attempt) const {
  // A negative attempt counts as 0. With the defaults, attempt 3 gives 8000 ms, and attempt 5
  // gives 32000 ms, cut to 30000.
  int exponent = std::clamp(attempt, 0, kMaxBackoffExponent);
  return std::min(backoffBase * (1 << exponent), backoffCap);
}

}  // namespace vesk::im
