// "TalvixRtc" called from a real bundle, for the numbers only JavaScript
// sends: NaN and the infinities as the app id.
#include <gtest/gtest.h>

#include <algorithm>

#include "JsBundleHarness.h"
#include "zego/ZegoStandIn.h"

namespace {

// Each create in the bundle starts after the one before it has settled and records that one's
// outcome; the last outcome is recorded before destroyEngine. The bundle compares all three itself
// and reports through its exit code.
TEST(TalvixRtcBundle, NaNAndMinusInfinityAreNoAppIdAndInfinitySaturates) {
  zego::standin::reset();
  vesk::testing::JsBundleHarness host(R"js(
    var rtc = NativeModules.TalvixRtc;
    function outcome(promise) {
      return promise.then(function (v) { return 'resolved ' + v; }, function (e) { return e.code + ' ' + e.message; });
    }
    var results = [];
    function create(appId) {
      return function (previous) {
        if (previous !== undefined) results.push(previous);
        return outcome(rtc.createEngine(appId, 'sign-for-tests', 3));
      };
    }
    Promise.resolve().then(create(NaN)).then(create(-Infinity)).then(create(Infinity)).then(function (last) {
      results.push(last);
      return rtc.destroyEngine();
    }).then(function () {
      var expected = ['E_PARAM 无效的 ZEGO appId 或 appSign', 'E_PARAM 无效的 ZEGO appId 或 appSign', 'resolved true'];
      var same = JSON.stringify(results) === JSON.stringify(expected);
      if (!same) console.error('got ' + JSON.stringify(results));
      HostApplication.exit(same ? 0 : 1);
    });
  )js");
  // Zero means that the three outcomes matched, in order.
  ASSERT_EQ(host.waitForExit(), 0);
  auto calls = zego::standin::calls();
  // Both refused ids stop short of the engine, so the log of all engines holds a single creation.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) { return call.find(" create ") != std::string::npos; }),
            1);
  // Infinity becomes the largest 32-bit number, 4294967295, and scenario 3 reaches the engine as
  // 4, as it does for calls made from C++.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "e" + std::to_string(zego::standin::lastEngine()) + " create appId=4294967295 scenario=4"),
            calls.end());
}

}  // namespace
