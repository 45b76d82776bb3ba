// Drives "LocalReminder" and "CalendarExport" through the bridge over the
// notification-centre and event-store stand-ins, in a temporary container,
// with the clock pinned, the zone UTC and prompts answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "BridgeHarness.h"
#include "TempFolder.h"
#include "eventkit/EventKitStandIn.h"
#include "foundation/Date.h"
#include "foundation/FoundationStandIn.h"
#include "usernotifications/UNUserNotificationCenter.h"
#include "usernotifications/UserNotificationsStandIn.h"

namespace vesk::testing {

// Puts reminder and calendar calls in surroundings the test controls, then reads back what the
// stores kept. SetUp fixes container, prompts, clock, zone and system version before it builds the
// host, and TearDown undoes this with the host already gone. A helper starts a call and hands back
// its promise, a prompt helper gives the answer the call may be waiting for, and outcomeOf
// collects the result. The readers of stored data restart the stores first, so they see finished
// work.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();
// 10000-01-01 00:00 UTC.
inline constexpr double kEndOfDatesMs = 253402300800000.0;

class DeviceStoreTest : public ::testing::Test {
 protected:
  // 2026-07-01 10:15:30.900 UTC.
  static constexpr double kNowMs = 1782900930900.0;

  void SetUp() override {
    useNewContainer();
    // With no automatic answer a prompt stays pending, which is the state the answer helpers below
    // wait for.
    foundation::standin::setPermissionPromptAnswer(foundation::standin::PromptAnswer::none);
    // The clock takes seconds, so the constant is divided: 1782900930900 ms becomes 1782900930.9
    // s, and the fraction survives.
    foundation::standin::pinClock(foundation::Date::fromTimeIntervalSince1970(kNowMs / 1000.0));
    // A fatal failure here leaves SetUp before the host exists; GoogleTest then skips the test
    // body but still runs TearDown, where resetting a null host_ does nothing.
    ASSERT_TRUE(foundation::standin::setCurrentTimeZone("UTC"));
    foundation::standin::resetOperatingSystemVersion();
    host_ = std::make_unique<BridgeHarness>();
  }

  void TearDown() override {
    host_.reset();
    // Outstanding store work ends here, while the container root still points at the test's own
    // folder.
    restartStores();
    usernotifications::standin::reset();
    eventkit::standin::reset();
    foundation::standin::unpinClock();
    foundation::standin::setCurrentTimeZone("");
    foundation::standin::resetOperatingSystemVersion();
    foundation::standin::setContainerRoot("");
  }

  // A fresh container: nothing stored, nothing decided.
  void useNewContainer() {
    // Work begun against the old container has to finish before the root moves to the new one.
    restartStores();
    usernotifications::standin::reset();
    eventkit::standin::reset();
    // The reset also forgets the permission, so the next scheduleGranted has to answer a prompt
    // again.
    decided_ = false;
    // Earlier folders stay in the list instead of being replaced, so their TempFolder objects live
    // as long as the fixture; the last one is current.
    containers_.push_back(std::make_unique<TempFolder>());
    foundation::standin::setContainerRoot(containers_.back()->path().string());
  }

  // Follows the newest container, so a path taken before useNewContainer still names the old one.
  std::filesystem::path storesFolder() const { return containers_.back()->path() / "Library" / "SystemStores"; }

  // Also waits for the work the stores already have, such as removals,
  // which report nothing.
  static void restartStores() {
    usernotifications::standin::restart();
    eventkit::standin::restart();
  }

  // Returns without waiting, because the promise may depend on a prompt that the test has yet to
  // answer.
  std::shared_ptr<PendingPromise> schedule(const std::string& id, double triggerAtMs, const std::string& title = "t",
                                           const std::string& body = "b") {
    return host_->call("LocalReminder", "scheduleReminder", {id, triggerAtMs, title, body});
  }
  std::shared_ptr<PendingPromise> insert(const std::string& title, double startMs, double endMs,
                                         const std::string& location = "", const std::string& description = "",
                                         bool allDay = false) {
    return host_->call("CalendarExport", "insertEvent", {title, startMs, endMs, location, description, allDay});
  }

  // The person answers the prompt once it is shown.
  void answerNotificationPrompt(bool granted, std::optional<foundation::Error> error = std::nullopt) {
    // The prompt appears some time after the call, so answering at once could come too early.
    // Exactly one must be pending; a failed wait leaves this helper only, not the calling test.
    ASSERT_TRUE(host_->waitFor([] { return usernotifications::standin::pendingPrompts() == 1; }));
    usernotifications::standin::answerPrompts(granted, std::move(error));
  }
  void answerCalendarPrompt(bool granted, std::optional<foundation::Error> error = std::nullopt) {
    ASSERT_TRUE(host_->waitFor([] { return eventkit::standin::pendingPrompts() == 1; }));
    eventkit::standin::answerPrompts(granted, std::move(error));
  }

  // A promise that never settles is recorded as a failure, and a default outcome is returned so
  // that the caller can still read its fields.
  jshost::PromiseOutcome outcomeOf(const std::shared_ptr<PendingPromise>& promise) {
    auto outcome = host_->await(promise);
    EXPECT_TRUE(outcome.has_value()) << "the promise did not settle";
    return outcome.value_or(jshost::PromiseOutcome{});
  }

  // Schedules with permission already given (asked and granted the first time).
  jshost::PromiseOutcome scheduleGranted(const std::string& id, double triggerAtMs, const std::string& title = "t",
                                         const std::string& body = "b") {
    // The call comes before the answer because it is the call that raises the prompt.
    auto promise = schedule(id, triggerAtMs, title, body);
    // Once permission is given, no further prompt is expected in this container, and waiting for
    // one would fail.
    if (!decided_) {
      answerNotificationPrompt(true);
      decided_ = true;
    }
    return outcomeOf(promise);
  }

  std::vector<usernotifications::UNNotificationRequest> storedPending() {
    restartStores();
    auto stored = usernotifications::standin::storedPendingRequests();
    EXPECT_TRUE(stored.ok());
    // A failed read is already recorded above; the empty list lets the caller's loops run on
    // without touching a missing value.
    return stored.ok() ? stored.value() : std::vector<usernotifications::UNNotificationRequest>{};
  }
  std::vector<std::string> storedPendingIdentifiers() {
    std::vector<std::string> identifiers;
    for (const auto& request : storedPending()) identifiers.push_back(request.identifier);
    return identifiers;
  }
  std::vector<std::string> storedDeliveredIdentifiers() {
    restartStores();
    auto stored = usernotifications::standin::storedDeliveredNotifications();
    EXPECT_TRUE(stored.ok());
    std::vector<std::string> identifiers;
    if (stored.ok()) {
      for (const auto& notification : stored.value()) identifiers.push_back(notification.request.identifier);
    }
    return identifiers;
  }
  std::vector<eventkit::EKEvent> storedEvents() {
    restartStores();
    auto stored = eventkit::standin::storedEvents();
    EXPECT_TRUE(stored.ok());
    return stored.ok() ? stored.value() : std::vector<eventkit::EKEvent>{};
  }

  std::vector<std::unique_ptr<TempFolder>> containers_;
  std::unique_ptr<BridgeHarness> host_;
  // Belongs to the current container: set by the first scheduleGranted, cleared by
  // useNewContainer.
  bool decided_ = false;
};

// A rejection whose error object, present or not, is checked by the caller.
inline void expectRejectedWithCode(const jshost::PromiseOutcome& outcome, const std::string& code, const std::string& message) {
  // On a wrong success the resolved value is printed, since code and message would say little.
  EXPECT_FALSE(outcome.resolved) << outcome.value.toJson();
  EXPECT_EQ(outcome.code, code);
  EXPECT_EQ(outcome.message, message);
}

}  // namespace vesk::testing
