// The blocking GET and DNS-over-HTTPS against the in-process HTTP server,
// and the address tests.
#include <gtest/gtest.h>

#include <atomic>

#include "VeskSettings.h"
#include "im/NimProtocol.h"
#include "imservice/ImTestHttpServer.h"

namespace vesk::im {
namespace {

namespace P = NimProtocol;
using imtest::Clock;
using imtest::HttpReply;
using imtest::Millis;

// The count covers transfers whose caller has already given up, so it can be above zero after
// syncHttpGet has returned. It is polled every 5 ms, and false means that some were still running
// at the deadline.
bool waitForTransfersToEnd(Millis timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (P::syncHttpGetTransfersRunning() > 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(Millis(5));
  }
  return true;
}

// `answers` is pasted in as it stands: several records need commas between them, and malformed
// ones can be passed on purpose.
std::string answerOf(const std::string& answers) { return R"({"Status":0,"Answer":[)" + answers + "]}"; }

// Type 1 is an IPv4 address record in DNS. The data isn't checked here, so tests can put spaces or
// broken addresses in it.
std::string aRecord(const std::string& data) { return R"({"name":"h.example.","type":1,"TTL":60,"data":")" + data + "\"}"; }

class NimLookup : public testing::Test {
 protected:
  // Both resolvers point at the one server and are told apart by path, /resolve for the first and
  // /dns-query for the second. The cache outlives a fixture, so it is emptied here as well as in
  // TearDown.
  void SetUp() override {
    settings::override("doh_resolver1_url", http_.baseUrl());
    settings::override("doh_resolver2_url", http_.baseUrl());
    P::clearDohCache();
    P::setDohClock([this] { return now_.load(); });
  }
  // The clock captures the fixture, so it has to be taken out before the fixture dies. Clearing
  // im_time_scale here lets a test set it without tidying up, even when an assertion ends the test
  // early.
  void TearDown() override {
    P::setDohClock(nullptr);
    P::clearDohCache();
    settings::clearOverride("doh_resolver1_url");
    settings::clearOverride("doh_resolver2_url");
    settings::clearOverride("im_time_scale");
  }
  // This body runs after TearDown but before the members go, so transfers still under way finish
  // while http_ is alive.
  ~NimLookup() override { EXPECT_TRUE(waitForTransfersToEnd(Millis(10000))); }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : http_.requests()) out.push_back(request.target);
    return out;
  }

  imtest::HttpServer http_;
  // The value is in seconds and moves only when a test sets it. Being atomic, it may be read from
  // another thread meanwhile.
  std::atomic<double> now_{1.7e9};
};

// ---- syncHttpGet

TEST_F(NimLookup, GetReturnsTheBodyWhateverTheStatus) {
  http_.setReply("/page", HttpReply::withStatus(404, "not here"));
  // The reply is registered for /page alone, while the request's target keeps its query.
  auto body = P::syncHttpGet(http_.baseUrl() + "/page?x=1", 4, {{"Accept", "text/plain"}, {"X-Trace", "7"}});
  EXPECT_EQ(body, imtest::bytesOf("not here"));
  auto requests = http_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/page?x=1");
  // The name is asked for in lower case though it was sent as Accept.
  EXPECT_EQ(requests[0].header("accept"), "text/plain");
  EXPECT_EQ(requests[0].header("X-Trace"), "7");
}

TEST_F(NimLookup, GetOfAnInvalidUrlSendsNothing) {
  // Each URL fails for its own reason: no scheme, no text, a space in the host, and a scheme other
  // than HTTP.
  for (const char* url : {"not a url", "", "http://exa mple.test/", "ftp://127.0.0.1/x"}) {
    EXPECT_EQ(P::syncHttpGet(url, 1), std::nullopt) << url;
  }
  EXPECT_TRUE(http_.requests().empty());
}

TEST_F(NimLookup, GetGivesNothingWhenTheServerHangsUp) {
  http_.setReply("/x", HttpReply::hangUp());
  EXPECT_EQ(P::syncHttpGet(http_.baseUrl() + "/x", 4), std::nullopt);
}

TEST_F(NimLookup, GetGivesUpAfterItsTimeOutAndDropsTheLateResult) {
  // The body trickles in for about 1.8 s, each byte well within the 0.3 s
  // idle time-out, so the transfer outlives the caller's wait (0.3 s + 1 s).
  http_.setReply("/slow", HttpReply::trickled("late body!!!", Millis(150)));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(P::syncHttpGet(http_.baseUrl() + "/slow", 0.3), std::nullopt);
  const auto waited = Clock::now() - start;
  // The caller waits for its 0.3 s plus a margin of 1 s, so giving up sooner than 1.3 s would be
  // an error.
  EXPECT_GE(waited, Millis(1300));
  // The caller is back after about 1.3 s and the body needs about 1.8 s, which leaves roughly half
  // a second in which the transfer must still be counted.
  EXPECT_EQ(P::syncHttpGetTransfersRunning(), 1u) << "the transfer is still running";
  EXPECT_TRUE(http_.waitForRepliesCompleted(1, Millis(10000)));
  EXPECT_TRUE(waitForTransfersToEnd(Millis(10000)));
}

TEST_F(NimLookup, GetOfASilentServerEndsAfterTimeOutPlusMargin) {
  settings::override("im_time_scale", "0.1");  // margin 100 ms
  http_.setReply("/quiet", HttpReply::silent());
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(P::syncHttpGet(http_.baseUrl() + "/quiet", 0.2), std::nullopt);
  // The bound is 200 ms plus the scaled margin of 100 ms. It also shows that the scale leaves the
  // caller's time-out alone: 20 + 100 ms would fall short.
  EXPECT_GE(Clock::now() - start, Millis(300));
}

// ---- DNS-over-HTTPS

TEST_F(NimLookup, LiteralsAndBlankHostsNeverReachTheResolvers) {
  EXPECT_EQ(P::resolveRealIpv4(" 10.0.0.1\n"), "10.0.0.1") << "literals skip the bogon test";
  EXPECT_EQ(P::resolveRealIpv4("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(P::resolveRealIpv4(" \t\u3000"), std::nullopt);
  EXPECT_TRUE(http_.requests().empty());
}

TEST_F(NimLookup, AsksResolverOneWithTheExactQueryAndHeader) {
  // The first record is an alias of type 5 and must be skipped. The address behind it has spaces
  // around it, which the result no longer has.
  http_.setReply("/resolve", HttpReply::ok(answerOf(
                                 R"({"name":"h.example.","type":5,"TTL":60,"data":"alias.example."},)" +
                                 aRecord(" 203.0.113.7 "))));
  EXPECT_EQ(P::resolveRealIpv4("  h.example "), "203.0.113.7");
  auto requests = http_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/resolve?name=h.example&type=1");
  EXPECT_EQ(requests[0].header("Accept"), "application/dns-json");
}

TEST_F(NimLookup, FallsBackToResolverTwoOnEveryUnusableAnswer) {
  // Each reply must be refused as a whole. In "a non-object answer" a good address record comes
  // first, and the stray 5 after it still spoils the answer.
  const std::pair<const char*, HttpReply> cases[] = {
      {"only a bogon A record", HttpReply::ok(answerOf(aRecord("198.18.0.5")))},
      {"type as text", HttpReply::ok(answerOf(R"({"type":"1","data":"203.0.113.9"})"))},
      {"no Answer", HttpReply::ok(R"({"Status":3})")},
      {"Answer not an array", HttpReply::ok(R"({"Answer":{"type":1,"data":"203.0.113.9"}})")},
      {"a non-object answer", HttpReply::ok(answerOf(aRecord("203.0.113.9") + ",5"))},
      {"not JSON", HttpReply::ok("<html>")},
      {"a JSON array", HttpReply::ok("[1,2]")},
      {"data 1.2.3", HttpReply::ok(answerOf(aRecord("1.2.3")))},
      {"data 1.2.3.256", HttpReply::ok(answerOf(aRecord("1.2.3.256")))},
      {"data not a text", HttpReply::ok(answerOf(R"({"type":1,"data":12})"))},
      {"empty 404", HttpReply::withStatus(404, "")},
      {"hang-up", HttpReply::hangUp()},
  };
  http_.setReply("/dns-query", HttpReply::ok(answerOf(aRecord("203.0.113.20"))));
  for (const auto& [name, reply] : cases) {
    // Without this the address found for the previous case would come from the cache, and neither
    // resolver would be asked.
    P::clearDohCache();
    const std::size_t before = http_.requests().size();
    http_.queueReply("/resolve", reply);
    EXPECT_EQ(P::resolveRealIpv4("h.example"), "203.0.113.20") << name;
    auto all = targets();
    // Exactly two more requests means one try for each resolver and no retry. `before` is then the
    // index of the first one.
    ASSERT_EQ(all.size(), before + 2) << name;
    EXPECT_EQ(all[before], "/resolve?name=h.example&type=1") << name;
    EXPECT_EQ(all[before + 1], "/dns-query?name=h.example&type=1") << name;
    EXPECT_EQ(http_.requests().back().header("Accept"), "application/dns-json") << name;
  }
}

TEST_F(NimLookup, TakesTheFirstQualifyingRecord) {
  http_.setReply("/resolve", HttpReply::ok(answerOf(aRecord("10.1.1.1") + "," + aRecord("203.0.113.1") + "," +
                                                    aRecord("203.0.113.2"))));
  EXPECT_EQ(P::resolveRealIpv4("h.example"), "203.0.113.1");
  http_.setReply("/resolve", HttpReply::ok(answerOf(R"({"type":1.0,"data":"203.0.113.3"})")));
  // A host not asked before is needed here, as the answer for h.example is now cached.
  EXPECT_EQ(P::resolveRealIpv4("other.example"), "203.0.113.3") << "the number 1 in any form";
}

TEST_F(NimLookup, BothResolversFailingGivesNothingAndCachesNothing) {
  http_.setReply("/resolve", HttpReply::ok("{}"));
  http_.setReply("/dns-query", HttpReply::ok(answerOf(aRecord("127.0.0.1"))));
  EXPECT_EQ(P::resolveRealIpv4("localhost"), std::nullopt);
  EXPECT_EQ(P::resolveRealIpv4("localhost"), std::nullopt);
  // Two lookups with two resolvers each make four requests. A remembered failure would have left
  // it at two.
  EXPECT_EQ(http_.requests().size(), 4u);
}

TEST_F(NimLookup, CachesAnAnswerForThreeHundredSeconds) {
  http_.queueReply("/resolve", HttpReply::ok(answerOf(aRecord("203.0.113.1"))));
  // This reply stays queued until the resolver is really asked again, so the address returned
  // tells whether the cache was used.
  http_.queueReply("/resolve", HttpReply::ok(answerOf(aRecord("203.0.113.2"))));
  const double start = now_;
  EXPECT_EQ(P::resolveRealIpv4("h.example"), "203.0.113.1");
  now_ = start + 299.9;
  EXPECT_EQ(P::resolveRealIpv4(" h.example "), "203.0.113.1") << "the trimmed host is the key";
  EXPECT_EQ(http_.requests().size(), 1u);
  // The entry is good only while its age is below 300 s: 299.9 is still served, 300 is not.
  now_ = start + 300;
  EXPECT_EQ(P::resolveRealIpv4("h.example"), "203.0.113.2") << "expired at 300 s";
  // The first answer would be 301 s old by now, but the one fetched at 300 s is 1 s old, so no
  // third request goes out.
  now_ = start + 301;
  EXPECT_EQ(P::resolveRealIpv4("h.example"), "203.0.113.2") << "the fresh answer replaced it";
  EXPECT_EQ(http_.requests().size(), 2u);
}

TEST_F(NimLookup, AnExpiredEntryStaysWhenTheResolversFail) {
  http_.queueReply("/resolve", HttpReply::ok(answerOf(aRecord("203.0.113.1"))));
  EXPECT_EQ(P::resolveRealIpv4("h.example"), "203.0.113.1");
  // 400 s is past the 300 s life, and the one queued reply has been used. The lookup must then
  // give nothing, even though an old address was once known.
  now_ = now_ + 400;
  EXPECT_EQ(P::resolveRealIpv4("h.example"), std::nullopt) << "an expired entry is not used";
}

TEST_F(NimLookup, EncodesReservedCharactersOfTheHost) {
  http_.setReply("/resolve", HttpReply::ok("{}"));
  P::resolveRealIpv4("a&type=28#b c");
  // Left raw, the & would add a second type parameter and the # would cut the query short. front()
  // picks the first resolver's request, as the empty object sends the lookup on to the second.
  EXPECT_EQ(targets().front(), "/resolve?name=a%26type%3D28%23b%20c&type=1");
}

TEST_F(NimLookup, ASilentResolverCostsItsTimeOutPlusMargin) {
  settings::override("im_time_scale", "0.05");  // 200 ms + 50 ms
  http_.setReply("/resolve", HttpReply::silent());
  http_.setReply("/dns-query", HttpReply::ok(answerOf(aRecord("203.0.113.5"))));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(P::resolveRealIpv4("h.example"), "203.0.113.5");
  // At a scale of 0.05 the 200 ms stand for a 4 s time-out and the 50 ms for the 1 s margin. Both
  // must pass before the second resolver is asked.
  EXPECT_GE(Clock::now() - start, Millis(250));
}

// ---- address tests

TEST(NimAddress, KnowsSyntheticAndBogonRanges) {
  // The pairs sit on the edges of the ranges, such as 100.63 and 100.64, or 100.127 and 100.128.
  // Text that isn't an address gives false too, so false alone doesn't mean that an address is
  // usable.
  const std::pair<const char*, bool> cases[] = {
      {" 10.1.2.3\n", true},      {"0.1.2.3", true},           {"28.1.2.3", true},
      {"100.63.0.1", false},      {"100.64.0.1", true},        {"100.127.255.255", true},
      {"100.128.0.1", false},     {"127.0.0.1", true},         {"169.254.1.1", true},
      {"169.253.1.1", false},     {"172.15.0.1", false},       {"172.16.0.1", true},
      {"172.31.255.255", true},   {"172.32.0.1", false},       {"192.168.0.1", true},
      {"192.169.0.1", false},     {"198.17.0.1", false},       {"198.18.0.5", true},
      {"198.19.255.1", true},     {"198.20.0.1", false},       {"223.255.255.255", false},
      {"224.0.0.1", true},        {"255.255.255.255", true},   {"8.8.8.8", false},
      {"1.2.3", false},           {"1.2.3.256", false},        {"+10.0.0.1", true},
      {"10.0.0.-1", false},       {"", false},                 {"a.b.c.d", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(P::isSyntheticOrBogonIpv4(text), expected) << text;
}

TEST(NimAddress, RecognisesIpv4Literals) {
  // Empty parts between dots are dropped, so "1..2.3.4" still has four. A sign and leading zeros
  // pass if the number lies in 0 to 255, which lets -0 through and refuses -1. Spaces count only
  // around the whole text, not inside it.
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3.4", true},        {"1..2.3.4", true},        {".1.2.3.4.", true},
      {"\u3000 1.2.3.4\t", true}, {"+1.2.3.4", true},      {"-0.0.0.0", true},
      {"001.002.003.004", true}, {"1.2.3", false},          {"1.2.3.4.5", false},
      {"1.2.3.256", false},     {"1.2.3.-1", false},       {"1.2.3.+", false},
      {"1.2. 3.4", false},      {"1.2.3.4x", false},       {"\xD9\xA1.2.3.4", false},
      {"", false},              {"example.com", false},    {"99999999999999999999.1.1.1", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(P::isIpv4Literal(text), expected) << text;
}

TEST(NimText, TrimsUnicodeWhiteSpaceAndLineBreaks) {
  // Only the ends are trimmed, by the Unicode notion of white space. A text with invalid UTF-8
  // comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"  token  ", "token"},
      {"\u3000token\u3000", "token"},
      {"\t\n\v\f\r token \u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F", "token"},
      {"a b", "a b"},
      {"\u200Btoken", "\u200Btoken"},  // zero-width space is not white space
      {"", ""},
      {" \u3000 ", ""},
      {"\xFF token", "\xFF token"},  // invalid UTF-8 is kept
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(P::trimWhitespaceAndNewlines(text), expected) << text;
}

TEST(NimText, PercentEncodesOnlyWhatCouldChangeAQuery) {
  // Characters such as / : ? and @ stay as they are, since they can't end a query value. Other
  // text is encoded byte by byte, so one Chinese character becomes three escapes.
  const std::pair<const char*, const char*> cases[] = {
      {"45c6af3c98409b18a84451215d0bdd6e", "45c6af3c98409b18a84451215d0bdd6e"},
      {"user_01-x.y~z", "user_01-x.y~z"},
      {"a&b=c", "a%26b%3Dc"},
      {"a+b c#d%e", "a%2Bb%20c%23d%25e"},
      {"中", "%E4%B8%AD"},
      {"line\nbreak", "line%0Abreak"},
      {"h.example:443/x?y@z", "h.example:443/x?y@z"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(P::percentEncodeQueryValue(text), expected) << text;
}

}  // namespace
}  // namespace vesk::im
