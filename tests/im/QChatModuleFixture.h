// The RoredeNimQChat module driven through the host's bridge, as the
// JavaScript layer drives it, against the loopback QChat service.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

// ImTestKey.h names gtest's `testing` unqualified, so it must come before
// BridgeHarness.h declares vesk::testing.
#include "QChatTestSupport.h"
#include "imservice/ImTestKey.h"
// (keep this order)
#include "BridgeHarness.h"

namespace vesk::im::testing {

inline constexpr const char* kModule = "RoredeNimQChat";
inline constexpr const char* kStatusEvent = "RoredeNimQChat:status";
inline constexpr const char* kNimStatusEvent = "RoredeNimQChat:nimStatus";
inline constexpr const char* kNotificationEvent = "RoredeNimQChat:customNotification";
inline constexpr const char* kMessageEvent = "RoredeNimQChat:message";

using StateReport = std::pair<std::string, std::string>;  // state, detail

class QChatModuleTest : public QChatServiceTest {
 protected:
  void SetUp() override {
    QChatServiceTest::SetUp();
    host = std::make_unique<vesk::testing::BridgeHarness>();
    // Listening starts before a test can connect, so the very first "connecting" is recorded too.
    for (const char* event : {kStatusEvent, kNimStatusEvent, kNotificationEvent, kMessageEvent}) {
      host->listen(kModule, event);
    }
  }

  void TearDown() override {
    // The host goes first, while the base fixture's service is still up for the module's
    // disconnect.
    host.reset();  // invalidates the module, which disconnects
    QChatServiceTest::TearDown();
  }

  // Returns at once with the open promise, for tests that act while a call is still pending.
  std::shared_ptr<vesk::testing::PendingPromise> call(const std::string& method, jshost::Array args = {}) {
    return host->call(kModule, method, std::move(args));
  }

  jshost::PromiseOutcome await(const std::string& method, jshost::Array args = {}, Millis timeout = kWait) {
    return host->await(kModule, method, std::move(args), timeout);
  }

  jshost::PromiseOutcome await(const std::shared_ptr<vesk::testing::PendingPromise>& promise,
                               Millis timeout = kWait) {
    // A time-out gives an empty outcome. It is recorded as a failure and replaced by a default
    // one, so the caller can go on reading fields without a check.
    auto outcome = host->await(promise, timeout);
    EXPECT_TRUE(outcome.has_value()) << "the promise did not settle";
    return outcome.value_or(jshost::PromiseOutcome{});
  }

  std::shared_ptr<vesk::testing::PendingPromise> connect() { return call("connect", {kAppKey, kAccount, kToken}); }

  // Connects and waits until the QChat link is logged in.
  void connectAndWait() {
    auto outcome = await(connect());
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
    ASSERT_EQ(outcome.value, jshost::Value(true));
  }

  std::vector<StateReport> reports(const char* event = kStatusEvent) const {
    std::vector<StateReport> found;
    // Covers everything recorded since the last host->clearEvents(), in arrival order.
    for (const auto& recorded : host->eventsNamed(event)) {
      found.emplace_back(recorded.body["state"].asString(), recorded.body["detail"].asString());
    }
    return found;
  }

  std::vector<std::string> states(const char* event = kStatusEvent) const {
    std::vector<std::string> found;
    for (const auto& [state, detail] : reports(event)) found.push_back(state);
    return found;
  }

  // Waits until `count` reports of `state` have arrived.
  bool waitForState(const std::string& state, std::size_t count = 1, const char* event = kStatusEvent,
                    Millis timeout = kWait) {
    // The count is cumulative, not counted from the time of the call: after a first "connected",
    // waiting for the next one needs count 2 unless the events were cleared in between.
    return host->waitFor(
        [&] {
          auto all = states(event);
          return static_cast<std::size_t>(std::count(all.begin(), all.end(), state)) >= count;
        },
        timeout);
  }

  // Uses EXPECT throughout, so a loop over many cases goes on after a mismatch and shows each
  // failing case.
  static void expectRejected(const jshost::PromiseOutcome& outcome, const std::string& code,
                             const std::string& message) {
    EXPECT_FALSE(outcome.resolved);
    EXPECT_EQ(outcome.code, code);
    EXPECT_EQ(outcome.message, message);
  }

  std::unique_ptr<vesk::testing::BridgeHarness> host;
};

}  // namespace vesk::im::testing
