// URL loading beyond single replies: the delegate style, downloads,
// cookies, session and task lifetimes, the stand-in's controls, the served
// folder, and many transfers at once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "URLLoadingTestSupport.h"
#include "foundation/HTTPCookie.h"
#include "foundation/HTTPCookieStorage.h"

namespace vesk::urltest {
namespace {

using foundation::URLRequest;
using foundation::URLSessionConfiguration;
using foundation::URLSessionResponseDisposition;
using httptest::HttpReply;
using httptest::HttpServer;
using httptest::PushedBody;

// Records every delegate call, in order, as text.
class Recorder : public foundation::URLSessionDelegate {
 public:
  // Answers the response at once with this, unless holding.
  std::optional<URLSessionResponseDisposition> answer = URLSessionResponseDisposition::allow;
  // When set, a redirect is answered with no request, so the 3xx reply itself ends the task and
  // its target is never asked for.
  bool refuseRedirects = false;
  // Stands in for a slow delegate: didReceiveData then sleeps on the delegate queue until
  // releaseData is called. Set it before the task is resumed, since it is read without any setup
  // lock.
  bool blockFirstData = false;

  // Logs the event, then either answers at once or stores the handler. While it is stored the task
  // has no answer, and answerHeld must supply one later.
  void didReceiveResponse(const std::shared_ptr<URLSession>& session,
                          const std::shared_ptr<foundation::URLSessionDataTask>&,
                          const std::shared_ptr<const foundation::URLResponse>&,
                          std::function<void(URLSessionResponseDisposition)> handler) override {
    record("response", session);
    if (answer) {
      // Called with no lock held, so a handler that led straight back into the recorder would not
      // deadlock on mutex_.
      handler(*answer);
    } else {
      std::lock_guard lock(mutex_);
      held_ = std::move(handler);
    }
  }
  void didReceiveData(const std::shared_ptr<URLSession>& session,
                      const std::shared_ptr<foundation::URLSessionDataTask>&,
                      const std::vector<std::uint8_t>& data) override {
    // record takes mutex_ itself and std::mutex is not recursive, so this has to come before the
    // lock below.
    record("data", session);
    std::unique_lock lock(mutex_);
    body_.append(data.begin(), data.end());
    // The wait gives up mutex_ while it sleeps, so the test thread can still read events and call
    // releaseData. released_ is never cleared, so once data has been released no later chunk
    // blocks.
    if (blockFirstData && !released_) changed_.wait(lock, [&] { return released_; });
  }
  void didCompleteWithError(const std::shared_ptr<URLSession>& session,
                            const std::shared_ptr<foundation::URLSessionTask>&,
                            const std::optional<foundation::Error>& error) override {
    // Success is logged as code 0 and a failure by its number, so a cancelled task reads "complete
    // -999". Tests wait for these exact strings.
    record("complete " + std::to_string(error ? error->code : 0), session);
  }
  void didBecomeInvalid(const std::shared_ptr<URLSession>& session, const std::optional<foundation::Error>&) override {
    record("invalid", session);
  }
  void willPerformHTTPRedirection(const std::shared_ptr<URLSession>& session,
                                  const std::shared_ptr<foundation::URLSessionTask>&,
                                  const foundation::HTTPURLResponse&, URLRequest next,
                                  std::function<void(std::optional<URLRequest>)> handler) override {
    record("redirect", session);
    handler(refuseRedirects ? std::nullopt : std::optional<URLRequest>(std::move(next)));
  }

  // Gives the stored answer from the test's thread. It needs a response that has already been
  // held, because calling an empty std::function throws. The handler is moved out under the lock
  // and run after it, so the callbacks it sets off can take mutex_.
  void answerHeld(URLSessionResponseDisposition disposition) {
    std::function<void(URLSessionResponseDisposition)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::move(held_);
    }
    handler(disposition);
  }
  void releaseData() {
    {
      // The flag changes under the lock, so a delegate that has just tested it cannot go to sleep
      // and miss the notification.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // The events with consecutive "data" entries folded into one.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> folded;
    for (const auto& event : events_) {
      // How many pieces a body arrives in depends on the transport, so runs are folded to keep
      // comparisons stable: response, data, data, complete 0 becomes response, data, complete 0. A
      // "data" after some other event starts a new entry.
      if (event != "data" || folded.empty() || folded.back() != "data") folded.push_back(event);
    }
    return folded;
  }
  std::size_t dataEvents() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), "data"));
  }
  std::string body() const {
    std::lock_guard lock(mutex_);
    return body_;
  }
  // True only if every event so far was recorded on its session's delegate queue; it is also true
  // before the first event.
  bool allOnDelegateQueue() const {
    std::lock_guard lock(mutex_);
    return onQueue_;
  }
  // Searches the whole history, so an event that came before the call counts and returns at once.
  // For the same reason it cannot wait for a second occurrence of the same text. It returns false
  // when the time runs out.
  bool waitFor(const std::string& event, Millis timeout = kPatience) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  // Counts the raw "data" entries, not the folded ones, over all tasks that share this recorder. A
  // test with two transfers must add the first one's entries to its count.
  bool waitForData(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), "data")) >= count;
    });
  }

 private:
  // The single way into the log. The caller must not hold mutex_. Waiters are woken after the lock
  // is dropped, so they need not block on it again straight away.
  void record(std::string event, const std::shared_ptr<URLSession>& session) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      // One event on the wrong queue turns this false for good, so a single check at the end of a
      // test covers every callback before it.
      onQueue_ = onQueue_ && session->delegateQueue()->isCurrent();
    }
    changed_.notify_all();
  }

  // Guards the fields below, which the delegate queue writes and the test's thread reads. It and
  // the condition variable are mutable so that the const readers can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string body_;
  bool onQueue_ = true;
  bool released_ = false;
  std::function<void(URLSessionResponseDisposition)> held_;
};

// The path is appended as it stands, so callers pass it with its leading slash.
URLRequest at(const HttpServer& server, const std::string& path) { return requestFor(server.baseUrl() + path); }

// The recorder is taken by value: a caller that copies it in can go on reading it, while one that
// moves it in leaves the session side as its owner. The lifetime test depends on the second form.
std::shared_ptr<URLSession> delegateSession(
    std::shared_ptr<Recorder> recorder,
    URLSessionConfiguration configuration = URLSessionConfiguration::defaultSessionConfiguration()) {
  return URLSession::make(std::move(configuration), std::move(recorder));
}

// GoogleTest builds a new fixture object for each test, so replies, hit counts and the request log
// start empty every time. The container is also where tests look for the downloads' temporary
// files.
class URLLoadingTest : public ::testing::Test {
 protected:
  HttpServer server_;
  ContainerFolder container_;
};

TEST_F(URLLoadingTest, TheResponseComesFirstAndNoDataBeforeItsAnswer) {
  server_.setReply("/stream", HttpReply::ok("the whole body at once"));
  auto recorder = std::make_shared<Recorder>();
  // With no ready answer, the recorder keeps the response handler and the task stays waiting for
  // it.
  recorder->answer.reset();
  auto session = delegateSession(recorder);
  session->dataTask(at(server_, "/stream"))->resume();
  ASSERT_TRUE(recorder->waitFor("response"));
  // The server has finished sending at this point, so if data is missing below, the cause is the
  // unanswered response and not a slow reply.
  ASSERT_TRUE(server_.waitForRepliesCompleted(1, kPatience));
  std::this_thread::sleep_for(Millis(300));  // data would have arrived by now
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"response"}));

  recorder->answerHeld(URLSessionResponseDisposition::allow);
  ASSERT_TRUE(recorder->waitFor("complete 0"));
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"response", "data", "complete 0"}));
  EXPECT_EQ(recorder->body(), "the whole body at once");
  EXPECT_TRUE(recorder->allOnDelegateQueue());
  session->invalidateAndCancel();
}

// Answering the response with cancel ends the task with -999, the cancelled code, and no data
// event comes in between.
TEST_F(URLLoadingTest, ACancelAnswerStopsTheData) {
  server_.setReply("/stream", HttpReply::ok("never delivered"));
  auto recorder = std::make_shared<Recorder>();
  recorder->answer = URLSessionResponseDisposition::cancel;
  auto session = delegateSession(recorder);
  auto task = session->dataTask(at(server_, "/stream"));
  task->resume();
  ASSERT_TRUE(recorder->waitFor("complete -999"));
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"response", "complete -999"}));
  // A cancelled task also ends in the completed state; the error is what tells it from a
  // successful one.
  EXPECT_EQ(task->state(), foundation::URLSessionTask::State::completed);
  session->invalidateAndCancel();
}

TEST_F(URLLoadingTest, ASessionsCallbacksArriveInOrderThenTheEndOrAReset) {
  auto recorder = std::make_shared<Recorder>();
  auto session = delegateSession(recorder);
  auto body = std::make_shared<PushedBody>();
  server_.setReply("/push", HttpReply::pushedBody(body));
  session->dataTask(at(server_, "/push"))->resume();
  for (std::size_t i = 1; i <= 3; ++i) {
    body->push("chunk" + std::to_string(i) + ";");
    // Waiting for each chunk before pushing the next keeps chunks from being merged, so three
    // pushes give at least three data events and their order is under test.
    ASSERT_TRUE(recorder->waitForData(i));
  }
  body->end();
  ASSERT_TRUE(recorder->waitFor("complete 0"));
  EXPECT_EQ(recorder->body(), "chunk1;chunk2;chunk3;");
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"response", "data", "complete 0"}));

  // The path is scripted again with a fresh body, because the first one has been ended.
  auto resetBody = std::make_shared<PushedBody>();
  server_.setReply("/push", HttpReply::pushedBody(resetBody));
  session->dataTask(at(server_, "/push"))->resume();
  resetBody->push("partial");
  // The recorder is shared by both tasks: three data events from the first transfer plus one for
  // "partial" make four.
  ASSERT_TRUE(recorder->waitForData(4));
  resetBody->reset();
  // -1005 is the lost-connection code. The "complete 0" of the first task is still in the log, so
  // only the differing number shows that the second one ended.
  ASSERT_TRUE(recorder->waitFor("complete -1005"));
  session->invalidateAndCancel();
  ASSERT_TRUE(recorder->waitFor("invalid"));
  // Nothing may follow the invalidation, so it has to be the last entry.
  EXPECT_EQ(recorder->events().back(), "invalid");
  EXPECT_TRUE(recorder->allOnDelegateQueue());
}

// The delegate sleeps inside its first data callback. If the engine kept reading meanwhile, the
// server could finish its reply; the count of completed replies shows that it could not.
TEST_F(URLLoadingTest, ASlowDelegatePausesItsTransfer) {
  // 64 times 2 to the 20th is 67,108,864 bytes, meant to be far more than socket buffers hold, so
  // the server cannot finish unless the client reads.
  const std::size_t size = 64u << 20;
  server_.setReply("/large", HttpReply::ok(std::string(size, 'x')));
  auto recorder = std::make_shared<Recorder>();
  recorder->blockFirstData = true;
  auto session = delegateSession(recorder);
  session->dataTask(at(server_, "/large"))->resume();
  ASSERT_TRUE(recorder->waitForData(1));
  std::this_thread::sleep_for(Millis(1000));
  EXPECT_EQ(server_.repliesCompleted(), 0u);  // the server is held back, not the engine's memory filled
  // Until this call the delegate queue is stuck in the callback, and no completion could be
  // delivered.
  recorder->releaseData();
  ASSERT_TRUE(recorder->waitFor("complete 0", Millis(90000)));  // slow under the thread sanitizer
  // The pause must not lose or repeat bytes, so the full size is compared.
  EXPECT_EQ(recorder->body().size(), size);
  session->invalidateAndCancel();
}

// The temporary file belongs to the session and lasts only as long as the completion handler runs,
// so the test reads it inside the handler and looks for it again afterwards.
TEST_F(URLLoadingTest, ADownloadsFileHoldsTheBodyAndIsGoneAfterItsCompletion) {
  server_.setReply("/audio.m4a", HttpReply::ok("downloaded bytes"));
  URLRequest request = at(server_, "/audio.m4a");
  request.timeoutInterval = 30;
  request.setValue("token-free", "X-Asked");
  auto waiter = std::make_shared<Waiter>();
  std::string contents, path;
  URLSession::shared()
      ->downloadTask(request,
                     [&, waiter](auto location, auto response, auto error) {
                       // A failed assertion returns from this lambda alone; the waiter is then
                       // left unset and the test stops at its own check of the outcome.
                       ASSERT_TRUE(location);
                       path = location->path();
                       // The file has to be opened here, since it is gone once the handler is
                       // over.
                       std::ifstream in(path, std::ios::binary);
                       contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                       // Set last, so contents and path are already written when the test's thread
                       // wakes and reads them.
                       waiter->set({std::nullopt, response, error});
                     })
      ->resume();
  auto outcome = waiter->wait();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(outcome->status(), 200);
  EXPECT_EQ(contents, "downloaded bytes");
  EXPECT_EQ(std::filesystem::path(path).parent_path(), container_.tmp());
  // Running an empty block on the delegate queue returns only after the earlier work there, the
  // handler and the file's removal, has finished. Without it the next check could run too early.
  URLSession::shared()->delegateQueue()->sync([] {});
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(server_.requests().back().header("X-Asked"), "token-free");
}

// Three downloads of the same 1000 bytes: one ended on request, one with a cap a byte too small,
// and one with a cap that just fits.
TEST_F(URLLoadingTest, ADownloadEndsWithoutAFileOnRequestOrPastTheCap) {
  server_.setReply("/file", HttpReply::ok(std::string(1000, 'x')));
  // Runs one download to its end and returns the file's location, if there was one, with the
  // outcome. The file itself may already be gone by then, so callers test only whether a location
  // was given.
  auto download = [&](std::size_t cap) {
    URLRequest request = at(server_, "/file");
    request.bodyCap = cap;
    auto waiter = std::make_shared<Waiter>();
    std::optional<foundation::URL> location;
    URLSession::shared()
        ->downloadTask(request,
                       [&, waiter](auto where, auto response, auto error) {
                         location = where;
                         waiter->set({std::nullopt, response, error});
                       })
        ->resume();
    auto outcome = waiter->wait().value_or(Outcome{});
    return std::make_pair(location, outcome);
  };

  // Arms a one-time control: the next download completes with neither a location nor an error.
  foundation::standin::endNextDownloadWithoutFile();
  auto [none, ended] = download(foundation::kDefaultBodyCap);
  EXPECT_FALSE(none);
  EXPECT_FALSE(ended.error);
  EXPECT_EQ(container_.tmpFileCount(), 0u);

  // 1000 bytes against a cap of 999 is one too many and gives -1103, the code for data over the
  // maximum length, leaving no partial file behind.
  auto [capped, refused] = download(999);
  EXPECT_FALSE(capped);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, -1103);
  EXPECT_EQ(container_.tmpFileCount(), 0u);

  // The cap is inclusive: a body of exactly 1000 bytes passes a cap of 1000.
  auto [kept, fine] = download(1000);  // the control ended one download only
  EXPECT_TRUE(kept);
}

TEST_F(URLLoadingTest, APrivateCookieStoreHoldsARedirectsCookiesAndASecondStoreIsEmpty) {
  server_.setReply("/ticket", HttpReply::withStatus(302, "")
                                  .withHeader("Set-Cookie", "SESS=abc; Path=/; HttpOnly")
                                  .withHeader("Set-Cookie", "uid=7; Expires=Wed, 21 Oct 2099 07:28:00 GMT")
                                  .withHeader("Location", "/elsewhere"));
  server_.setReply("/again", HttpReply::ok(""));
  auto recorder = std::make_shared<Recorder>();
  // Refusing the redirect makes the 302 the final reply, so the cookies must have been stored from
  // the redirect itself.
  recorder->refuseRedirects = true;
  auto configuration = URLSessionConfiguration::ephemeralSessionConfiguration();
  configuration.httpCookieAcceptPolicy = foundation::HTTPCookieAcceptPolicy::always;
  auto first = URLSession::make(configuration, recorder);
  auto second = URLSession::make(URLSessionConfiguration::ephemeralSessionConfiguration());

  EXPECT_EQ(fetch(first, at(server_, "/ticket")).status(), 302);
  // The store is reached through a pointer, so the test's own configuration sees what the session
  // put in it.
  auto cookies = configuration.httpCookieStorage->cookies();
  std::vector<std::string> held;
  for (const auto& cookie : cookies) held.push_back(cookie.name + "=" + cookie.value);
  // Sorted because the order in which the store lists its cookies is not part of what is tested.
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"SESS=abc", "uid=7"}));
  EXPECT_EQ(server_.hits("/elsewhere"), 0u);

  fetch(first, at(server_, "/again"));
  // The order within the Cookie header is left open too, so each pair is searched for on its own.
  // A missing header becomes an empty string and fails both searches.
  auto cookieHeader = server_.requests().back().header("Cookie").value_or("");
  EXPECT_NE(cookieHeader.find("SESS=abc"), std::string::npos);
  EXPECT_NE(cookieHeader.find("uid=7"), std::string::npos);

  // The second session has its own ephemeral store, so the first one's cookies must show up
  // neither in its request nor in its store, nor in the shared store.
  fetch(second, at(server_, "/again"));
  EXPECT_FALSE(server_.requests().back().header("Cookie"));
  EXPECT_TRUE(second->configuration().httpCookieStorage->cookies().empty());
  for (const auto& cookie : foundation::HTTPCookieStorage::shared()->cookies()) EXPECT_NE(cookie.name, "SESS");
  first->invalidateAndCancel();
  second->invalidateAndCancel();
}

// Several Set-Cookie fields may reach the parser joined by ", ", and an Expires date contains the
// same two characters. The parser must split at the first kind of comma and not at the second.
TEST(HTTPCookieParsing, SplitsMergedFieldsButNotDates) {
  auto url = *foundation::URL::parse("https://www.example.com/login/ticket");
  struct Row {
    const char* field;
    std::vector<std::string> expected;  // name=value|domain|path
  } rows[] = {
      {"a=1; Path=/, b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly",
       {"a=1|www.example.com|/", "b=2|www.example.com|/login"}},
      {"c= ; Domain=.example.com", {"c=|.example.com|/login"}},
      {"noequals; Path=/", {}},
      {"=empty", {}},
      {"d=4; Domain=other.com", {}},
      {"f=6; Domain=ample.com", {}},
      {"e=5=6; Domain=example.com; Path=/x", {"e=5=6|.example.com|/x"}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> got;
    // The field name is in lower case here and in mixed case further down, so both spellings must
    // be found.
    for (const auto& cookie : foundation::HTTPCookie::cookies({{"set-cookie", row.field}}, url)) {
      got.push_back(cookie.name + "=" + cookie.value + "|" + cookie.domain + "|" + cookie.path);
    }
    EXPECT_EQ(got, row.expected) << row.field;
  }
  auto dated =
      foundation::HTTPCookie::cookies({{"Set-Cookie", "b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly"}}, url);
  ASSERT_EQ(dated.size(), 1u);
  ASSERT_TRUE(dated[0].expiresDate);
  // Seconds since 1970 in UTC: 1792540800 for midnight on 21 October 2026, plus 26880 for 7 hours
  // 28 minutes.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*dated[0].expiresDate), 1792567680);
  EXPECT_TRUE(dated[0].isHTTPOnly);
  // The field name must match as a whole; ending in Set-Cookie is not enough.
  EXPECT_TRUE(foundation::HTTPCookie::cookies({{"X-Set-Cookie", "a=1"}}, url).empty());
}

TEST_F(URLLoadingTest, ASessionHoldsItsDelegateUntilInvalidated) {
  // Other sessions, such as the shared one, may be alive already, so the count is compared with
  // this starting value and not with zero.
  std::size_t before = foundation::standin::liveSessionCount();
  auto recorder = std::make_shared<Recorder>();
  std::weak_ptr<Recorder> watched = recorder;
  // Moved, not copied, so that the test keeps no strong reference and the weak pointer shows
  // whether the session holds its delegate.
  auto session = delegateSession(std::move(recorder));
  std::weak_ptr<URLSession> watchedSession = session;
  EXPECT_EQ(foundation::standin::liveSessionCount(), before + 1);
  // A silent reply keeps the task running, so invalidation has something to cancel.
  server_.setReply("/a", HttpReply::silent());
  session->dataTask(at(server_, "/a"))->resume();
  ASSERT_TRUE(server_.waitForHits("/a", 1, kPatience));
  session.reset();
  ASSERT_FALSE(watchedSession.expired());  // alive until invalidated
  ASSERT_FALSE(watched.expired());

  // Strong references are taken again so that the session and the log can be used while they wind
  // down. Both must be dropped before the expiry checks.
  auto held = watchedSession.lock();
  auto keep = watched.lock();
  held->invalidateAndCancel();
  ASSERT_TRUE(keep->waitFor("invalid"));
  // The running task is ended first and the invalidation reported after it. There is no "response"
  // entry, as the server never replied.
  EXPECT_EQ(keep->events(), (std::vector<std::string>{"complete -999", "invalid"}));
  keep.reset();
  // Lets the block that delivered "invalid" finish, since it may still be holding the delegate
  // when the waiter wakes.
  held->delegateQueue()->sync([] {});
  EXPECT_TRUE(watched.expired());
  held.reset();
  // The count is back already at this point, though the object may live a moment longer, which the
  // loop below allows for.
  EXPECT_EQ(foundation::standin::liveSessionCount(), before);
  auto deadline = Clock::now() + kPatience;  // the worker lets go of its last command right after
  while (!watchedSession.expired() && Clock::now() < deadline) std::this_thread::sleep_for(Millis(5));
  EXPECT_TRUE(watchedSession.expired());
}

TEST_F(URLLoadingTest, ARunningTaskLivesUntilItCompletesAndLateOrEarlyCancelsEndIt) {
  // The delay keeps the transfer running after the test has let go of the task, so something else
  // must be keeping it alive.
  server_.setReply("/a", HttpReply::ok("kept").after(Millis(200)));
  auto waiter = std::make_shared<Waiter>();
  URLSession::shared()
      ->dataTask(at(server_, "/a"),
                 [waiter](auto data, auto response, auto error) {
                   waiter->set({data, response, error});
                 })
      ->resume();  // nobody holds the task
  auto outcome = waiter->wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->text(), "kept");

  auto never = std::make_shared<Waiter>();
  auto suspended = URLSession::shared()->dataTask(at(server_, "/a"), [never](auto data, auto response, auto error) {
    never->set({data, response, error});
  });
  // The task was never resumed. Cancelling it must still call the handler with -999, and the hit
  // count staying at 1 shows that no request was sent.
  suspended->cancel();
  auto cancelled = never->wait();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->code(), -999);
  EXPECT_EQ(server_.hits("/a"), 1u);

  auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration());
  // Here the session ends before the task is made. The handler still gets -999 and nothing reaches
  // the server.
  session->invalidateAndCancel();
  EXPECT_EQ(fetch(session, at(server_, "/a")).code(), -999);
  EXPECT_EQ(server_.hits("/a"), 1u);
}

TEST_F(URLLoadingTest, TheSharedSessionsDelegateQueueCanBeHeld) {
  server_.setReply("/a", HttpReply::ok("later"));
  auto waiter = std::make_shared<Waiter>();
  // Handlers on the shared session's queue wait for as long as this handle exists; resetting it
  // lets them run.
  auto hold = foundation::standin::holdSharedSessionDelegateQueue();
  URLSession::shared()
      ->dataTask(at(server_, "/a"),
                 [waiter](auto data, auto response, auto error) {
                   waiter->set({data, response, error});
                 })
      ->resume();
  // The reply has been sent in full, so only the held queue can explain why the handler has not
  // run.
  ASSERT_TRUE(server_.waitForRepliesCompleted(1, kPatience));
  EXPECT_FALSE(waiter->wait(Millis(300)));
  hold.reset();
  auto outcome = waiter->wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->text(), "later");
}

TEST_F(URLLoadingTest, LoopbackHostsNeverGoThroughAProxy) {
  // The socket is bound to obtain a free port and then closed, so nothing listens there. libcurl
  // reads the proxy variables from the environment, and a request sent through this proxy would
  // fail to connect.
  int deadPort = 0;
  ::close(httptest::boundLoopbackSocket(deadPort));
  std::string proxy = "http://127.0.0.1:" + std::to_string(deadPort);
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  server_.setReply("/a", HttpReply::ok("direct"));
  EXPECT_EQ(fetch(URLSession::shared(), at(server_, "/a")).text(), "direct");
  // The same server by name, because the exemption must cover localhost as well as the numeric
  // address.
  EXPECT_EQ(fetch(URLSession::shared(), requestFor("http://localhost:" + std::to_string(server_.port()) + "/a")).text(),
            "direct");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
}

TEST_F(URLLoadingTest, TheServedFolderAnswersRangesHeadAndOverrides) {
  container_.folder().write("segment0.ts", "0123456789");
  container_.folder().write("segment1.ts", "abcdefghij");
  server_.serveFolder("/hls/", container_.folder().path());
  // segment1.ts exists in the folder, so a 404 for it shows that a scripted reply wins over the
  // file.
  server_.setReply("/hls/segment1.ts", HttpReply::withStatus(404, ""));
  server_.setDelay("/hls/segment0.ts", Millis(50));

  URLRequest ranged = at(server_, "/hls/segment0.ts");
  // Both ends of a range are inclusive, so 2-4 is three bytes, "234", out of ten.
  ranged.setValue("bytes=2-4", "Range");
  auto part = fetch(URLSession::shared(), ranged);
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.text(), "234");
  EXPECT_EQ(std::dynamic_pointer_cast<const foundation::HTTPURLResponse>(part.response)->value("Content-Range"),
            "bytes 2-4/10");

  URLRequest past = at(server_, "/hls/segment0.ts");
  // The last byte of the ten has index 9, so a range that starts at 10 cannot be satisfied and
  // gets 416.
  past.setValue("bytes=10-", "Range");
  EXPECT_EQ(fetch(URLSession::shared(), past).status(), 416);

  URLRequest head = at(server_, "/hls/segment0.ts");
  head.httpMethod = "HEAD";
  auto headOnly = fetch(URLSession::shared(), head);
  EXPECT_EQ(headOnly.status(), 200);
  EXPECT_EQ(headOnly.text(), "");
  // HEAD announces the ten bytes that GET would send, while the body stays empty.
  EXPECT_EQ(headOnly.response->expectedContentLength(), 10);

  EXPECT_EQ(fetch(URLSession::shared(), at(server_, "/hls/segment1.ts")).status(), 404);
  // "%2e%2e" is an encoded "..", and the path that contains it is answered with 404.
  EXPECT_EQ(fetch(URLSession::shared(), at(server_, "/hls/%2e%2e/segment0.ts")).status(), 404);
  // The ranged, the out-of-range and the HEAD request each count as a hit, hence at least three.
  EXPECT_GE(server_.hits("/hls/segment0.ts"), 3u);
}

TEST_F(URLLoadingTest, TwoHundredTransfersAtOnceAllComplete) {
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i)
    server_.setReply("/n" + std::to_string(i), HttpReply::ok("body" + std::to_string(i)));
  // The handlers write both counters while the test's thread waits on them, so all access goes
  // through this mutex.
  std::mutex mutex;
  std::condition_variable done;
  int completed = 0, correct = 0;
  for (int i = 0; i < kCount; ++i) {
    URLSession::shared()
        ->dataTask(at(server_, "/n" + std::to_string(i)),
                   [&, i](auto data, auto, auto error) {
                     std::lock_guard lock(mutex);
                     ++completed;
                     // Each path has its own body, so a reply delivered to the wrong task raises
                     // completed but not correct.
                     if (!error && data && std::string(data->begin(), data->end()) == "body" + std::to_string(i))
                       ++correct;
                     // Notified with the lock still held, so the test cannot wake, return and
                     // destroy the condition variable during the call.
                     done.notify_all();
                   })
        ->resume();
  }
  std::unique_lock lock(mutex);
  // The predicate is tested before sleeping, so it does no harm if all 200 have completed by now.
  ASSERT_TRUE(done.wait_for(lock, Millis(60000), [&] { return completed == kCount; }));
  EXPECT_EQ(correct, kCount);
}

}  // namespace
}  // namespace vesk::urltest
