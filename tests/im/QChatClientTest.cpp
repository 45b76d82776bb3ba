// The QChat client with a recording listener: the order and thread of its
// listener calls, teardown, replaced start-ups and links, and a start-up that
// fails while the NIM link stays logged in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QChatTestSupport.h"
#include "imservice/ImTestKey.h"

namespace vesk::im::testing {
namespace {

using imtest::NimScript;
using imtest::QChatScript;
using ::testing::ElementsAre;
using ::testing::StartsWith;

static auto* const kKeyEnvironment = imtest::registerTestKeyEnvironment();

// Records every listener call as "status:state|detail", "nim:state|detail",
// "notification:content" or "message:body".
class Recorder : public NimQChatClientListener {
 public:
  void onQChatStatus(const std::string& state, const std::optional<std::string>& detail) override {
    record("status:" + state + (detail ? "|" + *detail : ""));
  }
  void onQChatNimStatus(const std::string& state, const std::optional<std::string>& detail) override {
    record("nim:" + state + (detail ? "|" + *detail : ""));
  }
  void onQChatCustomNotification(const NimCustomNotification& notification) override {
    record("notification:" + notification.content);
  }
  void onQChatMessage(const NimQChatMessage& message) override { record("message:" + message.body); }

  std::vector<std::string> calls;  // main thread only
  bool allOnMain = true;

 private:
  void record(std::string call) {
    allOnMain = allOnMain && dispatch::isMainThread();
    calls.push_back(std::move(call));
  }
};

class QChatClientTest : public QChatServiceTest {
 protected:
  void TearDown() override {
    if (client) client->destroy();
    QChatServiceTest::TearDown();
  }

  void start() {
    client = NimQChatClient::make(kAppKey, kAccount, kToken, recorder, service.baseUrl() + imtest::kNimLbsPath);
    client->connect();
  }

  bool waitForCall(const std::string& call, std::size_t count = 1, Millis timeout = kWait) {
    return waitOnMain([&] {
      return static_cast<std::size_t>(std::count(recorder->calls.begin(), recorder->calls.end(), call)) >= count;
    }, timeout);
  }

  std::vector<std::string> callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& call : recorder->calls) {
      if (call.starts_with(prefix)) found.push_back(call);
    }
    return found;
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<NimQChatClient> client;
};

TEST_F(QChatClientTest, ACleanStartCallsTheListenerInOrderOnTheMainQueue) {
  service.nim().update([](NimScript& s) { s.notificationsAfterLogin = {imtest::customNotification("100", "hi")}; });
  service.qchat().update([](QChatScript& s) { s.messagesAfterLogin = {imtest::qchatMessage("1", "2", "hello")}; });
  start();
  ASSERT_TRUE(waitForCall("message:hello"));
  EXPECT_THAT(callsStartingWith("status:"), ElementsAre("status:connecting", "status:connecting", "status:connected"));
  EXPECT_THAT(recorder->calls, ::testing::IsSupersetOf({"nim:connecting", "nim:connected", "notification:hi"}));
  const auto& calls = recorder->calls;
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              ElementsAre("status:connecting", "nim:connecting", "nim:connected"));
  EXPECT_TRUE(recorder->allOnMain);
  EXPECT_TRUE(client->isNimConnected());
  EXPECT_TRUE(client->isQChatConnected());
}

TEST_F(QChatClientTest, ASecondConnectDoesNothing) {
  start();
  client->connect();
  ASSERT_TRUE(waitForCall("status:connected"));
  runMainFor(scaled(Millis(2000)));
  EXPECT_EQ(service.http().requests().size(), 1u);
  EXPECT_EQ(service.nimLinks().connectionCount(), 1u);
}

TEST_F(QChatClientTest, DestroyReportsBothLinksDisconnectedOnceAndOnlyAfterAConnect) {
  auto unused = NimQChatClient::make(kAppKey, kAccount, kToken, recorder, service.baseUrl() + imtest::kNimLbsPath);
  unused->destroy();
  runMainFor(Millis(50));
  EXPECT_TRUE(recorder->calls.empty());

  start();
  ASSERT_TRUE(waitForCall("status:connected"));
  recorder->calls.clear();
  client->destroy();
  client->destroy();
  EXPECT_TRUE(service.waitForNimLogin(0)->waitForPeerClose(kWait));
  EXPECT_TRUE(service.waitForQChatLogin(0)->waitForPeerClose(kWait));
  runMainFor(scaled(Millis(3000)));
  EXPECT_THAT(recorder->calls, ElementsAre("nim:disconnected", "status:disconnected"));
  EXPECT_FALSE(client->isNimConnected());
}

TEST_F(QChatClientTest, ANimDropDuringTheStartUpLeavesOneQChatLinkFromTheNewerStartUp) {
  // The first address request is still unanswered when the NIM link drops.
  service.nim().updateConnection(0, [](NimScript& s) { s.qchatAddress.send = false; });
  start();
  auto firstNim = service.waitForNimLogin(0);
  ASSERT_TRUE(waitForFrameOnMain(*firstNim, 24, 1));
  firstNim->finish();
  ASSERT_TRUE(waitForCall("status:connected"));
  runMainFor(scaled(Millis(4000)));
  // An older start-up may have installed a link before the newer one began;
  // then that link was closed. One stays.
  std::size_t open = 0;
  for (std::size_t i = 0; i < service.qchatLinks().connectionCount(); ++i) {
    if (!service.qchatLinks().connection(i)->peerClosed()) ++open;
  }
  EXPECT_EQ(open, 1u);
  const auto statuses = callsStartingWith("status:");
  EXPECT_THAT(std::vector<std::string>(statuses.begin(), statuses.begin() + 3),
              ElementsAre("status:connecting", "status:error|NIM: NIM 连接已断开", "status:reconnecting"));
  EXPECT_EQ(statuses.back(), "status:connected");
  EXPECT_TRUE(client->isQChatConnected());
}

TEST_F(QChatClientTest, ANewNimLoginReplacesTheQChatLinkAndSubscribesAgain) {
  start();
  ASSERT_TRUE(waitForCall("status:connected"));
  auto firstQChat = service.waitForQChatLogin(0);
  std::atomic<bool> subscribed{false};
  std::thread([&] { subscribed = client->subscribeServers({"5", "6"}); }).join();
  EXPECT_TRUE(subscribed);

  service.waitForNimLogin(0)->finish();
  ASSERT_TRUE(waitForCall("status:connected", 2));
  EXPECT_TRUE(firstQChat->waitForPeerClose(kWait));
  auto secondQChat = service.waitForQChatLogin(1);
  ASSERT_TRUE(secondQChat);
  EXPECT_TRUE(waitOnMain([&] { return imtest::subscribeRequests(*secondQChat).size() == 1; }));
  EXPECT_EQ(imtest::subscribeRequests(*secondQChat), (std::vector<std::vector<std::int64_t>>{{5, 6}}));
  EXPECT_THAT(callsStartingWith("nim:"), ElementsAre("nim:connecting", "nim:connected", "nim:error|NIM: NIM 连接已断开",
                                                     "nim:reconnecting", "nim:connecting", "nim:connected"));
}

// A start-up whose address requests all time out while the NIM link stays
// logged in: no new NIM login will come to start it again, so the client
// reports the failure as a failed cycle and starts again by itself.
TEST_F(QChatClientTest, AStartUpThatFailsWhileTheNimLinkStaysUpIsStartedAgain) {
  // The next start-up follows a failed one after the back-off (50 ms here),
  // so the requests seen when its "error" arrives are that start-up's own.
  constexpr double kScale = 0.05;
  useTimeScale(kScale);
  service.nim().update([](NimScript& s) { s.qchatAddress.send = false; });
  start();
  auto nim = service.waitForNimLogin(0);
  std::vector<std::size_t> requestsAtError;
  auto errorsSeen = [&] {
    const auto statuses = callsStartingWith("status:error");
    while (requestsAtError.size() < statuses.size()) requestsAtError.push_back(nim->frames(24, 1).size());
    return requestsAtError.size();
  };
  ASSERT_TRUE(waitOnMain([&] { return errorsSeen() >= 2; }, kWait * 2));
  EXPECT_EQ(requestsAtError[0], 4u) << "address requests of the first start-up";
  EXPECT_EQ(requestsAtError[1], 8u) << "address requests of the second start-up";
  const auto statuses = callsStartingWith("status:");
  EXPECT_EQ(statuses[0], "status:connecting");
  EXPECT_THAT(statuses[1], StartsWith("status:error|QChat: NIM 请求超时"));
  EXPECT_EQ(statuses[2], "status:reconnecting");

  // Four requests, 0.35, 0.70 and 1.05 s apart after each time-out.
  std::vector<imtest::Clock::time_point> sent;
  for (const auto& recorded : nim->frames(24, 1)) sent.push_back(recorded.arrival);
  ASSERT_GE(sent.size(), 4u);
  for (int gap = 1; gap <= 3; ++gap) {
    EXPECT_GE(sent[gap] - sent[gap - 1], scaled(Millis(15000 + 350 * gap), kScale) - Millis(2)) << gap;
  }

  service.nim().update([](NimScript& s) { s.qchatAddress.send = true; });
  ASSERT_TRUE(waitForCall("status:connected"));
  EXPECT_TRUE(client->isQChatConnected());
  EXPECT_THAT(callsStartingWith("nim:"), ElementsAre("nim:connecting", "nim:connected"));
}

}  // namespace
}  // namespace vesk::im::testing
