#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "BridgeHarness.h"
#include "TempFolder.h"
#include "VeskSettings.h"
#include "device/BiliLoginModule.h"
#include "foundation/FoundationStandIn.h"
#include "http/HttpTestServer.h"
#include "http/TestAuthority.h"

namespace {

using jshost::PromiseOutcome;
using vesk::device::BiliLoginModule;
using vesk::device::CookieMap;
using vesk::httptest::HttpReply;
using vesk::httptest::HttpServer;
using vesk::httptest::Millis;
using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
    "Safari/537.36";
// Stands for the ticket in the URL's query; it must never be printed.
constexpr const char* kTicketMarker = "TicketMarker7f3a";
constexpr const char* kFarFuture = "Expires=Wed, 21 Oct 2099 07:28:00 GMT";

std::set<std::string> entriesOf(const std::string& header) {
  std::set<std::string> entries;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find("; ", start);
    entries.insert(header.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return entries;
}

// The ticket settings as shipped, apart from what a test overrides.
class TicketSettings {
 public:
  ~TicketSettings() {
    for (const char* name : {"ticket_site_domain", "tls_ca_file"}) vesk::settings::clearOverride(name);
  }
};

class TicketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::settings::override("ticket_site_domain", "localhost");
    vesk::settings::override("tls_ca_file",
                             folder_.write("authority.pem", vesk::httptest::TestAuthority::shared().certificatePem()));
  }

  std::string ticketUrl(const std::string& path = "/ticket") const {
    return "https://localhost:" + std::to_string(server_.port()) + path + "?DedeUserID=1&ticket=" + kTicketMarker;
  }
  PromiseOutcome fetch(const std::string& url, Millis timeout = Millis(20000)) {
    return host_.await("BiliLoginModule", "fetchTicket", {url}, timeout);
  }
  void expectFetchFailed(const PromiseOutcome& outcome) {
    EXPECT_FALSE(outcome.resolved);
    EXPECT_EQ(outcome.code, "E_FETCH_TICKET");
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->domain, "NSURLErrorDomain");
    EXPECT_EQ(outcome.message, "ticket request failed: " + outcome.error->description);
  }
  void expectNoSessionLeft() {
    EXPECT_TRUE(host_.waitFor([] { return foundation::standin::liveSessionCount() == 0; }));
  }

  TicketSettings settings_;
  vesk::testing::TempFolder folder_;
  HttpServer server_{{.tls = true}};
  vesk::testing::BridgeHarness host_;
};

TEST(TicketAllowList, ProductionDomains) {
  const char* allowed[] = {
      "https://passport.bilibili.com/x?y=1",
      "HTTPS://WWW.BILIBILI.COM/",
      "https://www.bilibili.com:8443/",
      "https://bilibili.com",
      "https://biligame.com",
      "https://a.b.biligame.com/",
      "https://b23.tv/abc",
      "https://user@www.bilibili.com/",
  };
  for (const char* text : allowed) {
    auto url = foundation::URL::parse(text);
    ASSERT_TRUE(url.has_value()) << text;
    EXPECT_TRUE(BiliLoginModule::isAllowedTicketUrl(*url)) << text;
  }

  struct Refused {
    const char* url;
    const char* message;
  };
  const Refused refused[] = {
      {"http://www.bilibili.com/", "ticket url not allowed"},
      {"https://evilbilibili.com/", "ticket url not allowed"},
      {"https://bilibili.com.evil.net/", "ticket url not allowed"},
      {"https://bilibili.com@evil.net/", "ticket url not allowed"},
      {"https://www.bilibili.com:443@evil.net/", "ticket url not allowed"},
      {"https://evil.net#@bilibili.com", "ticket url not allowed"},
      {"https://evil.net?.bilibili.com", "ticket url not allowed"},
      {"https://x.b23.tv/", "ticket url not allowed"},
      {"https://b23.tv.evil.net/", "ticket url not allowed"},
      {"https://bilibili.com./", "ticket url not allowed"},
      {"https:///bilibili.com", "ticket url not allowed"},
      {"https:bilibili.com", "ticket url not allowed"},
      {"ftp://bilibili.com/", "ticket url not allowed"},
      // Hosts that libcurl would read otherwise than URL does.
      {"https://evil%2Enet.bilibili.com/", "ticket url not allowed"},
      {"https://x@evil.net@www.bilibili.com/", "ticket url not allowed"},
      {"", "ticket url empty"},
      {" \n", "ticket url empty"},
      {"\u3000", "ticket url empty"},
      {"https://bili bili.com/", "无效的 B站登录回调地址"},
      {"https://bilibili.com\\@evil.net/", "无效的 B站登录回调地址"},
  };
  vesk::testing::BridgeHarness host;
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.url);
    PromiseOutcome outcome = host.await("BiliLoginModule", "fetchTicket", {c.url});
    EXPECT_FALSE(outcome.resolved);
    EXPECT_EQ(outcome.code, "E_TICKET_URL");
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_FALSE(outcome.error.has_value());
  }
  EXPECT_EQ(foundation::standin::liveSessionCount(), 0u);
}

TEST_F(TicketTest, RedirectIsAnsweredWithItsCookiesAndNeverFollowed) {
  server_.setReply("/ticket",
                   HttpReply::withStatus(302, "")
                       .withHeader("Set-Cookie", std::string("SESSDATA=s1%2Cv; Path=/; ") + kFarFuture + "; HttpOnly")
                       .withHeader("Set-Cookie", "bili_jct=c2; Path=/")
                       .withHeader("Location", "https://localhost:" + std::to_string(server_.port()) + "/next"));
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    PromiseOutcome outcome = fetch(ticketUrl());
    ASSERT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
    EXPECT_EQ(entriesOf(outcome.value.asString()), (std::set<std::string>{"SESSDATA=s1%2Cv", "bili_jct=c2"}));
  }
  EXPECT_EQ(server_.hits("/next"), 0u);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), kUserAgent);
    EXPECT_EQ(request.header("Referer"), "https://www.bilibili.com/");
    EXPECT_FALSE(request.header("Cookie").has_value());
  }
  expectNoSessionLeft();
}

TEST_F(TicketTest, ResponseWithoutCookiesRejectsButAClearedCookieCounts) {
  server_.queueReply("/ticket", HttpReply::ok("{}"));
  PromiseOutcome none = fetch(ticketUrl());
  EXPECT_EQ(none.code, "E_COOKIE");
  EXPECT_EQ(none.message, "未获取到 B站登录 Cookie");
  EXPECT_FALSE(none.error.has_value());

  server_.queueReply("/ticket",
                     HttpReply::ok("{}").withHeader("Set-Cookie", "SESSDATA=; Expires=Thu, 01 Jan 1970 00:00:00 GMT"));
  PromiseOutcome cleared = fetch(ticketUrl());
  ASSERT_TRUE(cleared.resolved) << cleared.code;
  EXPECT_EQ(cleared.value.asString(), "SESSDATA=");
  expectNoSessionLeft();
}

TEST_F(TicketTest, LongBodyIsDroppedAndTheCookiesStillCome) {
  server_.setReply("/ticket", HttpReply::ok(std::string(3 * 1024 * 1024, 'b'))
                                  .withHeader("Set-Cookie", std::string("DedeUserID=7; ") + kFarFuture));
  PromiseOutcome outcome = fetch(ticketUrl());
  ASSERT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
  EXPECT_EQ(outcome.value.asString(), "DedeUserID=7");
  expectNoSessionLeft();
}

TEST_F(TicketTest, TransportFailuresRejectWithTheError) {
  server_.queueReply("/ticket", HttpReply::hangUp());
  expectFetchFailed(fetch(ticketUrl()));

  vesk::settings::override("tls_ca_file", "");  // the system's authorities do not know the test's
  server_.queueReply("/ticket", HttpReply::ok("{}").withHeader("Set-Cookie", "a=1"));
  PromiseOutcome untrusted = fetch(ticketUrl());
  expectFetchFailed(untrusted);
  EXPECT_EQ(untrusted.error->code, -1202);
  expectNoSessionLeft();
}

// Real time: the session's 15 s without a byte.
TEST_F(TicketTest, SilentServerTimesOut) {
  server_.setReply("/ticket", HttpReply::silent());
  PromiseOutcome outcome = fetch(ticketUrl(), Millis(60000));
  expectFetchFailed(outcome);
  EXPECT_EQ(outcome.error->code, -1001);
  expectNoSessionLeft();
}

TEST_F(TicketTest, RefusedUrlMakesNoConnection) {
  HttpServer plain;
  PromiseOutcome outcome = fetch("http://localhost:" + std::to_string(plain.port()) + "/ticket");
  EXPECT_EQ(outcome.message, "ticket url not allowed");
  EXPECT_FALSE(plain.waitForRequests(1, Millis(300)));
  EXPECT_EQ(foundation::standin::liveSessionCount(), 0u);
}

TEST_F(TicketTest, NeitherTheTicketNorACookieValueIsPrinted) {
  server_.queueReply("/ticket", HttpReply::ok("").withHeader("Set-Cookie", "SESSDATA=CookieValue9b1e"));
  server_.queueReply("/ticket", HttpReply::hangUp());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  PromiseOutcome succeeded = fetch(ticketUrl());
  PromiseOutcome failed = fetch(ticketUrl());
  std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(succeeded.resolved);
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(printed.find(kTicketMarker), std::string::npos) << printed;
  EXPECT_EQ(printed.find("CookieValue9b1e"), std::string::npos) << printed;
  EXPECT_EQ(failed.message.find(kTicketMarker), std::string::npos);
}

Entries parsed(std::string_view value) {
  CookieMap map;
  BiliLoginModule::parseSetCookieHeader(value, map);
  return map.entries();
}

TEST(SetCookieHeader, SplitsAtCommasThatStartACookie) {
  struct Case {
    const char* value;
    Entries entries;
  };
  const Case cases[] = {
      {"a=1; Path=/, b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly", {{"a", "1"}, {"b", "2"}}},
      {"g=1,h=2", {{"g", "1"}, {"h", "2"}}},
      {"novalue", {}},
      {"=x", {}},
      {"c=   ", {{"c", ""}}},
      {"d=x=y", {{"d", "x=y"}}},
      {" f = 1 ; Secure", {{"f", "1"}}},
      {"i=a,b", {{"i", "a,b"}}},
      {"j=1, k", {{"j", "1, k"}}},
      {"e=1, e=2", {{"e", "2"}}},
      {"SESSDATA=; Expires=Thu, 01 Jan 1970 00:00:00 GMT", {{"SESSDATA", ""}}},
      {"名=值😀, n=2", {{"名", "值😀"}, {"n", "2"}}},
      {"a=1, =x", {{"a", "1"}}},
      {"a=1,\t\t b=2", {{"a", "1"}, {"b", "2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.value), c.entries) << c.value;

  const std::string longTail(1024 * 1024, 'v');
  EXPECT_EQ(parsed("a=1, " + longTail), (Entries{{"a", "1, " + longTail}}));
  // Backtracking through these blanks before every look-ahead would take minutes.
  const std::string blanks(100 * 1024, ' ');
  EXPECT_EQ(parsed("a=1," + blanks + "x"), (Entries{{"a", "1," + blanks + "x"}}));
}

}  // namespace
