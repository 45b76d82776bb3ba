// Runs URL session tasks against the loopback server and waits for their
// outcome, with a fresh container for download files.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "TempFolder.h"
#include "foundation/FoundationStandIn.h"
#include "foundation/URLSession.h"
#include "http/HttpTestServer.h"
#include "http/TestAuthority.h"

namespace vesk::urltest {

using foundation::URLSession;
using httptest::Clock;
using httptest::Millis;

// Generous: sanitizer runs on a loaded machine.
inline constexpr Millis kPatience{20000};

// What one completion handler was given, with the time from just before the task was created to
// the handler's run. A default-made Outcome stands for "nothing arrived": no data, no response, no
// error.
struct Outcome {
  std::optional<URLSession::Bytes> data;
  std::shared_ptr<const foundation::URLResponse> response;
  std::optional<foundation::Error> error;
  Clock::duration elapsed{};
  bool onDelegateQueue = false;

  // Gives the same empty string for missing data and for zero bytes; check data itself to tell
  // them apart.
  std::string text() const { return data ? std::string(data->begin(), data->end()) : std::string(); }
  // 0 stands for no response as well as for a response that is not HTTP, since the cast gives null
  // in both cases.
  int status() const {
    auto http = std::dynamic_pointer_cast<const foundation::HTTPURLResponse>(response);
    return http ? http->statusCode() : 0;
  }
  std::int64_t code() const { return error ? error->code : 0; }
};

// One completion, waited for.
class Waiter {
 public:
  void set(Outcome outcome) {
    {
      std::lock_guard lock(mutex_);
      outcome_ = std::move(outcome);
    }
    done_.notify_all();
  }
  // Returns at once if the outcome was set before the wait began, and empty on a time-out. It
  // hands out a copy, so waiting again gives the same outcome.
  std::optional<Outcome> wait(Millis timeout = kPatience) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, timeout, [&] { return outcome_.has_value(); });
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Outcome> outcome_;
};

inline foundation::URLRequest requestFor(const std::string& text) {
  auto url = foundation::URL::parse(text);
  if (!url) ADD_FAILURE() << "not a URL: " << text;
  // ADD_FAILURE marks the test failed but lets it run on, so a bad text still needs some valid URL
  // to build a request from.
  return foundation::URLRequest(url.value_or(*foundation::URL::parse("http://127.0.0.1:1/")));
}

// Starts a completion-style data task and waits for its completion.
inline Outcome fetch(const std::shared_ptr<URLSession>& session, foundation::URLRequest request,
                     std::shared_ptr<foundation::URLSessionDataTask>* started = nullptr) {
  // Shared with the handler, so a completion that comes after the time-out still writes to a live
  // object.
  auto waiter = std::make_shared<Waiter>();
  auto begun = Clock::now();
  auto queue = session->delegateQueue();
  auto task = session->dataTask(std::move(request), [=](auto data, auto response, auto error) {
    waiter->set({std::move(data), std::move(response), std::move(error), Clock::now() - begun, queue->isCurrent()});
  });
  // Handed out before resume, so the caller's pointer is filled before the task is started.
  if (started) *started = task;
  task->resume();
  auto outcome = waiter->wait();
  if (!outcome) ADD_FAILURE() << "no completion";
  return outcome.value_or(Outcome{});
}

// The container, where downloads put their files, in a temporary folder.
class ContainerFolder {
 public:
  // folder_ exists before this body runs and is removed only after the destructor's body, so the
  // root is switched away before the folder goes.
  ContainerFolder() { foundation::standin::setContainerRoot(folder_.path().string()); }
  ~ContainerFolder() { foundation::standin::setContainerRoot(""); }
  std::filesystem::path tmp() const { return folder_.path() / "tmp"; }
  std::size_t tmpFileCount() const {
    std::error_code ignored;
    // No tmp folder yet counts as no files. Otherwise direct entries are counted, a subfolder as
    // one.
    if (!std::filesystem::exists(tmp(), ignored)) return 0;
    auto entries = std::filesystem::directory_iterator(tmp(), ignored);
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
  }
  const vesk::testing::TempFolder& folder() const { return folder_; }

 private:
  vesk::testing::TempFolder folder_;
};

}  // namespace vesk::urltest
