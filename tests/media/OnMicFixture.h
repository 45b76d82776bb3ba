// The on-mic recorder driven through the host's bridge against a loopback
// HTTP server, in a container of its own, with its file operations and
// clock replaceable.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BridgeHarness.h"
#include "OnMicFlv.h"
#include "TempFolder.h"
#include "avfoundation/AVAudioSessionStandIn.h"
#include "foundation/FoundationStandIn.h"
#include "http/HttpTestServer.h"
#include "media/OnMicRecorderModule.h"

namespace vesk::testing {

// File names carry local times: the zone is pinned before anything reads it.
inline const bool kZonePinned = [] {
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // POSIX reverses the sign, so CST-8 lies eight hours ahead of UTC and epoch 0 reads as 08:00 on
  // 1 January 1970. The returned value just gives the variable something to hold.
  return true;
}();

// Passes each operation on to the real implementation unless a switch says otherwise. The switches
// and counters are atomic, so a test can change or read them while the recorder works on another
// thread.
class TestMediaFiles : public media::OnMicMediaFiles {
 public:
  // With refuse the start itself returns false and the completion is never called. The fail and
  // withoutFile modes complete before the start returns, and hold stores the completion until
  // failHeld.
  enum class Export { real, refuse, fail, withoutFile, hold };
  std::atomic<Export> exportMode{Export::real};
  std::atomic<bool> failMove{false};
  std::atomic<bool> failWrite{false};
  std::atomic<int> exportsStarted{0};
  std::atomic<int> writeAttempts{0};

  foundation::Result<void> write(foundation::FileHandle& file, const std::vector<std::uint8_t>& bytes) override {
    // Counted before the switch is looked at, so refused writes are included.
    ++writeAttempts;
    if (failWrite) return foundation::Error{"NSCocoaErrorDomain", 640, "full"};
    return OnMicMediaFiles::write(file, bytes);
  }
  foundation::Result<void> move(const foundation::URL& source, const foundation::URL& destination) override {
    // Nothing is moved, so the source stays where it was. The refusal lasts until the test clears
    // the switch.
    if (failMove) return foundation::Error{"NSCocoaErrorDomain", 513, "refused"};
    return OnMicMediaFiles::move(source, destination);
  }
  bool startM4AExport(const foundation::URL& source, const foundation::URL& destination,
                      ExportCompletion completion) override {
    ++exportsStarted;
    switch (exportMode.load()) {
      case Export::real:
        return OnMicMediaFiles::startM4AExport(source, destination, std::move(completion));
      case Export::refuse:
        return false;
      case Export::fail:
        // Runs on the caller's stack: the recorder sees the end of the export before it learns
        // that the export started.
        completion({false, 0});
        return true;
      case Export::withoutFile:
        // Claims success and a length of 3.0 although nothing was written at the destination.
        completion({true, 3.0});
        return true;
      case Export::hold: {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(completion));
        return true;
      }
    }
    return false;
  }
  // Ends the held exports as failed.
  void failHeld() {
    // The completions are taken out under the lock and called after it is released. One that
    // starts another held export would otherwise lock the same mutex again and deadlock.
    std::vector<ExportCompletion> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& completion : held) completion({false, 0});
  }
  // Lets a test wait until an export is really being held before it goes on.
  std::size_t heldCount() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  // Guards the held completions alone; the switches need no lock.
  std::mutex mutex_;
  std::vector<ExportCompletion> held_;
};

class OnMicTest : public ::testing::Test {
 protected:
  static constexpr const char* kModule = "OnMicRecorder";

  void SetUp() override {
    // The root is set before the harness is built, so modules created with it find this test's
    // container.
    foundation::standin::setContainerRoot(container.path().string());
    avfoundation::standin::resetAudioSession();
    harness.emplace();
    for (const char* event :
         {"OnMicRecord:state", "OnMicRecord:needRefreshUrl", "OnMicRecord:finished", "OnMicRecord:error"})
      harness->listen(kModule, event);
    // The test keeps its own share of the file operations, so it can flip their switches after the
    // recorder has taken them.
    recorder()->replaceSeams(files, nullptr);
  }
  void TearDown() override {
    // The harness goes first, while the container root is still set and the members its clock
    // refers to are alive.
    harness.reset();
    foundation::standin::setContainerRoot("");
  }

  // Valid between SetUp and TearDown, when the harness exists.
  std::shared_ptr<media::OnMicRecorderModule> recorder() {
    return harness->bridge().moduleAs<media::OnMicRecorderModule>(kModule);
  }
  // The clock stands still at `now` until moved; every reading is counted.
  void useFixedClock(std::int64_t now) {
    // Stored before the clock is installed, so the first reading already gives this time. Later a
    // test moves the clock by assigning fixedNow.
    fixedNow = now;
    recorder()->replaceSeams(nullptr, [this] {
      ++clockReadings;
      return fixedNow.load();
    });
  }

  std::string url(const std::string& path) const { return server.baseUrl() + path; }
  // The chunk size must be above 0 or the loop never advances. The last chunk may be short: 10000
  // bytes at 4096 give 4096, 4096 and 1808.
  void serveChunked(const std::string& path, const flv::Bytes& body, std::size_t chunk = 4096) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < body.size(); at += chunk)
      chunks.emplace_back(body.begin() + at, body.begin() + std::min(body.size(), at + chunk));
    server.setReply(path, httptest::HttpReply::chunkedBody(chunks).withContentType("video/x-flv"));
  }

  jshost::PromiseOutcome start(jshost::Dictionary params) {
    return harness->await(kModule, "startRecording", {params});
  }
  jshost::PromiseOutcome startAt(const std::string& path, jshost::Dictionary params = {}) {
    // Replaces any url already among the parameters.
    params["url"] = url(path);
    return start(std::move(params));
  }
  bool stop(const std::string& reason = "") {
    return harness->await(kModule, "stopRecording", {reason}).value.asBool();
  }
  jshost::Value state() { return harness->await(kModule, "getState").value; }
  // Runs until a condition on the recorder's state holds.
  bool waitForState(const std::function<bool(const jshost::Value&)>& done) {
    // Each check is a full getState call through the bridge, so the condition sees what a script
    // would see. False means 20 s went by without it holding.
    return harness->waitFor([&] { return done(state()); }, std::chrono::seconds(20));
  }
  bool waitForStatus(const std::string& status) {
    return waitForState([&](const jshost::Value& s) { return s["status"].asString() == status; });
  }
  // The body of the next "finished", after `count` of them.
  jshost::Value finished(std::size_t count = 1) {
    // The count starts at 1, since the lookup below uses count - 1. A timeout records a failure
    // and returns an empty value instead of reading past the end.
    EXPECT_TRUE(harness->waitForEvents("OnMicRecord:finished", count, std::chrono::seconds(30)));
    auto events = harness->eventsNamed("OnMicRecord:finished");
    return events.size() >= count ? events[count - 1].body : jshost::Value();
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& event : harness->eventsNamed("OnMicRecord:state")) out.push_back(event.body["status"].asString());
    return out;
  }
  // Consecutive repeats folded.
  std::vector<std::string> statusRuns() const {
    // Folds neighbours and keeps later returns: a, a, b, a becomes a, b, a. This makes the order
    // testable when the number of repeated events varies.
    std::vector<std::string> runs;
    for (const auto& status : statuses())
      if (runs.empty() || runs.back() != status) runs.push_back(status);
    return runs;
  }
  std::size_t refreshRequests() const { return harness->eventsNamed("OnMicRecord:needRefreshUrl").size(); }

  std::filesystem::path records() const { return container.path() / "Documents" / "OnMicRecordings"; }
  std::vector<std::string> recordNames() const {
    std::vector<std::string> names;
    // A folder that doesn't exist yet gives an empty list instead of an exception.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(records(), ignored))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder container;
  httptest::HttpServer server;
  std::shared_ptr<TestMediaFiles> files = std::make_shared<TestMediaFiles>();
  // Optional so that SetUp can build it after the container root is set and TearDown can destroy
  // it ahead of the other members.
  std::optional<BridgeHarness> harness;
  // Atomic, like the counter below, because the recorder may read the clock from a thread other
  // than the test's.
  std::atomic<std::int64_t> fixedNow{0};
  std::atomic<int> clockReadings{0};
};

}  // namespace vesk::testing
