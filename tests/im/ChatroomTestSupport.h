// What the chatroom tests share: the loopback chatroom service with the
// settings pointing at it and the IM timings scaled down, waiting on the main
// queue, and a check at the end that no worker loop or location query is
// left running.
#pragma once

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <chrono>
#include <functional>
#include <string>

#include "VeskSettings.h"
#include "dispatch/Dispatch.h"
#include "im/NimChatroomClient.h"
#include "im/NimProtocol.h"
#include "imservice/ImTestChatroomLink.h"

namespace vesk::im::chatroomtest {

using imtest::Clock;
using imtest::Millis;

// Dispatch threads are detached, so nothing orders their last use of
// OpenSSL before its clean-up at exit; keeping its state until the process
// ends spares the thread sanitizer that false race.
inline const bool kOpenSslKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The test timings: 1 s of the real ones lasts this long.
inline constexpr double kTimeScale = 0.05;
inline constexpr Millis kWait{10000};

inline constexpr const char* kAppKey = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
inline constexpr const char* kAccount = "fan_1024";
inline constexpr const char* kToken = "tok-secret-never-shown";
inline constexpr const char* kRoomId = "20240601";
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

class ChatroomServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::override("lbs_base_url", service.baseUrl());
    settings::override("partner_app_id", kPartnerAppId);
    useTimeScale(kTimeScale);
  }

  void TearDown() override {
    // Stopped clients leave their loop soon after; a query's transfer ends on its own.
    EXPECT_TRUE(waitOnMain([] {
      return NimChatroomClient::workersRunning() == 0 && NimProtocol::syncHttpGetTransfersRunning() == 0;
    })) << "a chatroom worker or location query is still running";
    dispatch::drainMain();
  }

  static void useTimeScale(double scale) { settings::override("im_time_scale", std::to_string(scale)); }

  imtest::ChatroomService service;
};

}  // namespace vesk::im::chatroomtest
