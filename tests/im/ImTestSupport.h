// What the IM tests against the loopback service share: the test account,
// the IM timings scaled down, and waiting on the main queue.
#pragma once

#include <functional>
#include <string>

#include "VeskSettings.h"
#include "dispatch/Dispatch.h"
#include "imservice/ImTestNet.h"

namespace vesk::im::imtestsupport {

using imtest::Millis;

// The test timings: 1 s of the real ones lasts this long.
inline constexpr double kTimeScale = 0.05;
inline constexpr Millis kWait{10000};

inline constexpr const char* kAppKey = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
inline constexpr const char* kAccount = "fan_1024";
inline constexpr const char* kToken = "tok-secret-never-shown";
inline constexpr const char* kPartnerAppId = "com.example.app";

// Runs the main queue until `done` holds.
inline bool waitOnMain(const std::function<bool()>& done, Millis timeout = kWait) {
  return dispatch::runMainUntil(done, timeout);
}

// Lets the main queue run for `duration`, for checks that something does NOT happen.
inline void runMainFor(Millis duration) {
  dispatch::runMainUntil([] { return false; }, duration);
}

// A real-time interval of the scaled timings.
inline Millis scaled(Millis real, double scale = kTimeScale) {
  return Millis(static_cast<Millis::rep>(static_cast<double>(real.count()) * scale));
}

inline void useTimeScale(double scale) { settings::override("im_time_scale", std::to_string(scale)); }

// Points the settings at the loopback service at `baseUrl`, with the test timings.
inline void useLoopbackService(const std::string& baseUrl) {
  settings::override("lbs_base_url", baseUrl);
  settings::override("partner_app_id", kPartnerAppId);
  useTimeScale(kTimeScale);
}

}  // namespace vesk::im::imtestsupport
