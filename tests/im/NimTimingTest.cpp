/*
 * Pins the values the NIM client waits by. The literals are milliseconds at scale 1, so a changed
 * default fails here before it shifts a test that relies on it. The remaining tests derive values
 * from those defaults: the back-off per attempt, and the whole set multiplied by the im_time_scale
 * setting. The setting is process-wide state, so the tests that override it also clear it again.
 */
#include <gtest/gtest.h>

#include "VeskSettings.h"
#include "im/NimTiming.h"

namespace vesk::im {
namespace {

using std::chrono::milliseconds;

TEST(NimTiming, DefaultsAreTheRealValues) {
  const NimTiming t = NimTiming::defaults();
  const std::pair<milliseconds, long> cases[] = {
      {t.chatroomConnectTimeout, 20000},    {t.commonlinkConnectTimeout, 12000},
      {t.readPoll, 1000},                   {t.heartbeatInterval, 15000},
      {t.chatroomHandshakeTimeout, 20000},  {t.chatroomEnterTimeout, 20000},
      {t.commonlinkHandshakeTimeout, 12000}, {t.commonlinkLoginTimeout, 12000},
      {t.linkWriteTimeout, 12000},
      {t.roomInfoPollInterval, 10000},      {t.backoffBase, 1000},
      {t.backoffCap, 30000},
      {t.chatroomSendTimeout, 12000},       {t.historyTimeout, 10000},
      {t.requestWaitMargin, 500},           {t.qchatNimLoginWait, 2000},
      {t.qchatAddressRequestTimeout, 15000},
      {t.qchatAddressRetryStep, 350},       {t.qchatSubscribeTimeout, 10000},
      {t.qchatSendTimeout, 12000},          {t.qchatRtcMembersTimeout, 10000},
      {t.channelSwitchTimeout, 15000},      {t.locationQueryTimeout, 15000},
      {t.dohRequestTimeout, 4000},          {t.httpWaitMargin, 1000},
      {t.dohCacheLifetime, 300000},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(value.count(), expected);
}

TEST(NimTiming, BacksOffOneTwoFourEightSixteenThenThirtySeconds) {
  const NimTiming t = NimTiming::defaults();
  const long expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  // Attempts count from 0 and the delay is 1000 ms doubled per attempt; attempt 5 would give
  // 32000, so the 30000 cap takes over from there.
  for (int attempt = 0; attempt < 8; ++attempt) EXPECT_EQ(t.backoffDelay(attempt).count(), expected[attempt]);
}

TEST(NimTiming, ScalesEveryValueWithTheSetting) {
  settings::override("im_time_scale", "0.01");
  const NimTiming t = NimTiming::current();
  // Clearing the override here leaves t scaled, because the setting was read when current() built
  // it.
  settings::clearOverride("im_time_scale");
  EXPECT_EQ(t.chatroomConnectTimeout.count(), 200);
  EXPECT_EQ(t.commonlinkLoginTimeout.count(), 120);
  EXPECT_EQ(t.qchatAddressRetryStep.count(), 4);  // 3.5 rounds up
  // The cap scales along with the base: 10 ms doubled five times is 320, held at 30000 * 0.01 =
  // 300.
  EXPECT_EQ(t.backoffDelay(5).count(), 300);
  // 1000 * 0.0001 is 0.1 ms, which would round to 0; the result is kept at 1 at least.
  EXPECT_EQ(NimTiming::defaults().scaled(0.0001).backoffBase.count(), 1) << "never 0";
  EXPECT_EQ(NimTiming::current().readPoll.count(), 1000) << "back to real time";
}

TEST(NimTiming, IgnoresAnUnusableScale) {
  // Zero, a negative number, text and an empty setting all fall back to the unscaled values.
  for (const char* scale : {"0", "-2", "abc", ""}) {
    settings::override("im_time_scale", scale);
    EXPECT_EQ(NimTiming::current().heartbeatInterval.count(), 15000) << scale;
  }
  settings::clearOverride("im_time_scale");
}

}  // namespace
}  // namespace vesk::im
