// The media probe through the bridge: every call resolves once, with the
// duration or 0.
#include <gtest/gtest.h>

#include "MediaModuleFixture.h"

namespace vesk::testing {
namespace {

class MediaProbeTest : public MediaModuleTest {
 protected:
  // Starts the call and returns its promise without waiting, so a test can have several probes
  // running together.
  std::shared_ptr<PendingPromise> probe(const std::string& urlString, Value headers = Value()) {
    return bridge_.call("MediaProbe", "getDurationSeconds", {urlString, headers});
  }
};

TEST_F(MediaProbeTest, DurationsOrZero) {
  // The stalled playlist is paired with a 2 s stall limit, well inside the 30 s each await allows.
  server_.setReply("/stall.m3u8", HttpReply::silent());
  avfoundation::standin::setNetworkStallLimit(Millis(2000));
  struct Case {
    std::string url;
    double seconds;
  };
  const Case cases[] = {
      {"", 0},
      {"a b", 0},
      {"file://" + inContainer("missing.mp4"), 0},
      {fixturePath("av.mp4"), 0},  // a bare path is no URL the assets open
      {url("/missing.mp4"), 0},
      {url("/media/hls/live.m3u8"), 0},
      {url("/stall.m3u8"), 0},
      {url("/media/hls/vod.m3u8"), 6.0},
      {fixtureURL("av.mp4").absoluteString(), 2.0},
  };
  // All probes start before the first is awaited, so they overlap. Promises keep the order of the
  // cases, which lets one index serve both lists.
  std::vector<std::shared_ptr<PendingPromise>> promises;
  for (const Case& c : cases) promises.push_back(probe(c.url));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].url);
    // A rejection fails here, so the cases expecting 0 demand a resolved 0 and not an error.
    const Value seconds = resolvedValue(bridge_.await(promises[i], std::chrono::seconds(30)));
    EXPECT_NEAR(seconds.asNumber(), cases[i].seconds, 0.04);
  }
  // Settling first gives a surplus settlement time to show up before the counts are read.
  bridge_.settle();
  for (const auto& promise : promises) EXPECT_EQ(promise->settleCount(), 1);
}

TEST_F(MediaProbeTest, HeadersReachTheServerUnlessOneIsNotText) {
  struct Case {
    Dictionary headers;
    bool sent;
  };
  // The number 1 is not text, and it costs the whole set: X-Fan-Token is dropped with it, yet the
  // probe still resolves with 6 s.
  const Case cases[] = {{{{"X-Fan-Token", "abc"}}, true}, {{{"X-Fan-Token", "abc"}, {"X-Count", 1}}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // The server's list grows across both cases, so each one looks at the requests made after this
    // count.
    const size_t before = server_.requests().size();
    EXPECT_NEAR(resolvedValue(bridge_.await(probe(url("/media/hls/vod.m3u8"), c.headers))).asNumber(), 6.0, 0.04);
    auto requests = server_.requests();
    // Without a new request the loop below would check nothing and pass.
    ASSERT_GT(requests.size(), before);
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("X-Fan-Token").has_value(), c.sent) << requests[i].target;
      EXPECT_FALSE(requests[i].header("X-Count"));
    }
  }
}

}  // namespace
}  // namespace vesk::testing
