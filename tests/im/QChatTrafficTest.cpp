// The RoredeNimQChat module's traffic on a connected member room:
// subscriptions (batches, 414 narrowing, re-subscription), sends, voice-channel
// members, requests that time out, drop or are destroyed, and a churn of
// connects and disconnects racing requests and link drops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "QChatModuleFixture.h"

namespace vesk::im::testing {
namespace {

using imtest::Map;
using imtest::QChatScript;
using imtest::ServerFrame;
using imtest::subscribeRequests;
using jshost::Array;
using jshost::Dictionary;
using jshost::Value;
using Ids = std::vector<std::vector<std::int64_t>>;

// Calls the module the way its host does and checks both ends: how each promise settles, and which
// frames the loopback server recorded. Most tests adjust the QChatScript, connect, issue calls and
// compare, so a script change has to come before the call whose reply it shapes. Connection and
// login indexes count from 0, so index 1 is the link that replaces a dropped first one. Where a
// request must be caught in flight, the test uses call and waits for the server to receive the
// frame; await would run it to its end.
static auto* const kKeyEnvironment = imtest::registerTestKeyEnvironment();

class QChatTrafficTest : public QChatModuleTest {
 protected:
  // Login 0 is the first of the test, so this suits one call per test; a link that logs in after a
  // drop is fetched with waitForQChatLogin(1).
  std::shared_ptr<imtest::LinkConnection> connectedQChat() {
    connectAndWait();
    return service.waitForQChatLogin(0);
  }

  // Waits until the connection has received `count` subscribe requests.
  static Ids waitForSubscribes(const imtest::LinkConnection& connection, std::size_t count) {
    // The outcome of the wait is dropped on purpose of the result: after a time-out the requests
    // seen so far are returned, and the caller's comparison fails showing them.
    waitOnMain([&] { return subscribeRequests(connection).size() >= count; });
    return subscribeRequests(connection);
  }

  // Pushes an ignored frame every 5 ms for `duration`, so that the worker
  // passes its expiry check often and a late request fails by its deadline.
  static void chatter(imtest::LinkConnection& connection, Millis duration) {
    // Each frame gets its own delay, 5, 10, 15 ms and so on up to duration, so the schedule is
    // laid out before the caller issues its request.
    for (Millis at{5}; at <= duration; at += Millis(5)) {
      connection.send(ServerFrame::push(24, 99, imtest::encodeMap({{1, "chatter"}})), {.delay = at});
    }
  }
};

// ---- subscriptions

TEST_F(QChatTrafficTest, SubscribeKeepsTheValidNewIdsInOrderAndSendsOnlyThoseNotYetAccepted) {
  auto qchat = connectedQChat();
  // " 12 " is trimmed to 12 and the second "12" is a duplicate; "+13" reads as 13. Blank, "abc"
  // and "1e3" are not whole numbers, and "-5" and "0" are not positive, so a single request with
  // 12 and 13 remains.
  EXPECT_EQ(await("subscribeBatch", {Array{"", " 12 ", "12", "-5", "abc", "0", "+13", "1e3"}}).value, Value(true));
  EXPECT_EQ(subscribeRequests(*qchat), (Ids{{12, 13}}));
  EXPECT_EQ(await("subscribe", {"12"}).value, Value(true));  // already accepted: nothing sent
  // With no valid id left the answer is false and nothing is sent, which the full request list at
  // the end confirms.
  EXPECT_EQ(await("subscribe", {"  "}).value, Value(false));
  EXPECT_EQ(await("subscribeBatch", {Array{"", " \n"}}).value, Value(false));
  service.qchat().update([](QChatScript& s) { s.subscribe.result = 0; });  // 0 counts as accepted
  // A new id is needed here: 12 or 13 would be answered without a request, and the scripted result
  // would go unused.
  EXPECT_EQ(await("subscribe", {"14"}).value, Value(true));
  service.qchat().update([](QChatScript& s) { s.subscribe.result = 500; });
  EXPECT_EQ(await("subscribe", {"15"}).value, Value(false));
  EXPECT_EQ(subscribeRequests(*qchat), (Ids{{12, 13}, {14}, {15}}));
}

TEST_F(QChatTrafficTest, ManyIdsGoOutInBatchesOfTen) {
  auto qchat = connectedQChat();
  Array ids;
  // 23 is no multiple of ten, so the last request carries the remaining three ids instead of being
  // padded or lost.
  for (int id = 1; id <= 23; ++id) ids.emplace_back(std::to_string(id));
  EXPECT_EQ(await("subscribeBatch", {ids}).value, Value(true));
  EXPECT_EQ(subscribeRequests(*qchat), (Ids{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                            {11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
                                            {21, 22, 23}}));
}

TEST_F(QChatTrafficTest, ARefusedBatchIsNarrowedIdByIdAndRefusedIdsAreNotAskedAgain) {
  // The results are set per id: 2 and 5 are refused with 414, while 6 fails with 500.
  service.qchat().update([](QChatScript& s) { s.subscribeResults = {{2, 414}, {5, 414}, {6, 500}}; });
  auto qchat = connectedQChat();
  // The batch holds 2, so it is refused as a whole and 1, 2 and 3 are then asked one at a time.
  // The answer is true although 2 is refused again.
  EXPECT_EQ(await("subscribeBatch", {Array{"1", "2", "3"}}).value, Value(true));
  // A request that already holds a single id is not repeated after a 414, so {5} appears once in
  // the list.
  EXPECT_EQ(await("subscribe", {"5"}).value, Value(false));
  EXPECT_EQ(await("subscribe", {"6"}).value, Value(false));  // kept for the next login
  EXPECT_EQ(subscribeRequests(*qchat), (Ids{{1, 2, 3}, {1}, {2}, {3}, {5}, {6}}));

  // Cleared before the link drops, so that the request after the next login meets no scripted
  // refusal and is not narrowed into further ones.
  service.qchat().update([](QChatScript& s) { s.subscribeResults.clear(); });
  qchat->finish();
  auto again = service.waitForQChatLogin(1);
  ASSERT_TRUE(again);
  // 1 and 3 were accepted and 6 failed with something other than 414, so they are asked for again;
  // 2 and 5 were dropped for good by their 414.
  EXPECT_EQ(waitForSubscribes(*again, 1), (Ids{{1, 3, 6}}));
}

TEST_F(QChatTrafficTest, IdsGivenWhileTheLinkIsDownGoOutAfterItsNextLogin) {
  auto qchat = connectedQChat();
  // Delays the login reply of the second link only, leaving a window in which that link is open
  // but not logged in. It has to be set before the first link is finished.
  service.qchat().updateConnection(1, [](QChatScript& s) { s.login.delivery.delay = Millis(300); });
  qchat->finish();
  ASSERT_TRUE(service.qchatLinks().waitForConnections(2, kWait));
  // False means not subscribed yet, not forgotten: the ids are kept and go out once the login
  // completes.
  EXPECT_EQ(await("subscribeBatch", {Array{"42", "43"}}).value, Value(false));
  auto again = service.waitForQChatLogin(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(waitForSubscribes(*again, 1), (Ids{{42, 43}}));
  EXPECT_TRUE(subscribeRequests(*qchat).empty());
}

// ---- sends

TEST_F(QChatTrafficTest, TextAndCustomMessagesCarryTheirFieldsAndAnswerTheirClientId) {
  auto qchat = connectedQChat();
  const std::regex clientId("[0-9a-f]{32}");
  // The padding around the text must be gone in field 10, while the plus sign of "+880001" is kept
  // in field 1.
  auto sent = await("send", {"+880001", "77", "  你好  ", R"({"a":1})"});
  ASSERT_TRUE(sent.resolved) << sent.message;
  ASSERT_TRUE(std::regex_match(sent.value.asString(), clientId)) << sent.value.asString();
  auto custom = await("sendCustom", {"880001", "77", " {\"gift\":1} ", ""});
  ASSERT_TRUE(custom.resolved) << custom.message;
  EXPECT_NE(custom.value, sent.value);

  std::vector<Map> maps;
  for (const auto& recorded : qchat->frames(24, 10)) maps.push_back(recorded.map().value());
  ASSERT_EQ(maps.size(), 2u);
  // The fields that text and custom messages share with equal values. The maps are compared whole,
  // so a missing or additional field fails the test too.
  const Map fixed{{20, "0"}, {21, "QChat"}, {100, "1"}, {101, "1"}, {102, "1"}, {103, "1"}, {105, "1"}};
  Map text{{1, "+880001"}, {2, "77"}, {3, kAccount}, {9, "0"}, {10, "你好"}, {12, R"({"a":1})"},
           {13, sent.value.asString()}};
  text.insert(fixed.begin(), fixed.end());
  EXPECT_EQ(maps[0], text);
  // Custom content travels in field 11 with "100" in field 9, where text uses field 10 with "0".
  // The empty last argument leaves field 12 out altogether.
  Map gift{{1, "880001"}, {2, "77"}, {3, kAccount}, {9, "100"}, {11, R"({"gift":1})"}, {13, custom.value.asString()}};
  gift.insert(fixed.begin(), fixed.end());
  EXPECT_EQ(maps[1], gift);
}

TEST_F(QChatTrafficTest, RefusedAndEmptySendsRejectWithTheClientsError) {
  connectedQChat();
  service.qchat().update([](QChatScript& s) { s.send.result = 403; });
  auto refused = await("send", {"1", "2", "hi", ""});
  expectRejected(refused, "E_SEND", "房间消息发送失败（403）");
  EXPECT_EQ(refused.error, (foundation::Error{"NimQChat", 403, "房间消息发送失败（403）"}));
  // U+3000, the ideographic space, counts as blank like the space and the newline. The server
  // would still answer 403, so code -2 shows that the content check decides first.
  auto empty = await("send", {"1", "2", " \n\u3000", ""});
  expectRejected(empty, "E_SEND", "消息内容不能为空");
  EXPECT_EQ(empty.error->code, -2);
  expectRejected(await("sendCustom", {"1", "2", "  ", ""}), "E_SEND", "消息内容不能为空");
}

TEST_F(QChatTrafficTest, SendsBeforeTheQChatLoginRejectAsNotConnected) {
  // Without a login reply the link stays open but never becomes usable, which holds the module in
  // the state under test.
  service.qchat().update([](QChatScript& s) { s.login.send = false; });
  auto connecting = connect();
  ASSERT_TRUE(waitOnMain([&] { return service.qchatLinks().connectionCount() == 1; }))
      << ::testing::PrintToString(reports()) << ::testing::PrintToString(reports(kNimStatusEvent));
  auto early = await("send", {"1", "2", "hi", ""});
  expectRejected(early, "E_SEND", "成员房间尚未连接");
  EXPECT_EQ(early.error, (foundation::Error{"NimQChat", -1, "成员房间尚未连接"}));
  expectRejected(await("getRTCChannelOnlineMembers", {"1", "2"}), "E_RTC_MEMBERS", "成员房间尚未连接");
  EXPECT_EQ(await("subscribe", {"1"}).value, Value(false));
  // The early calls fail at once on their own and leave the pending connect promise alone.
  EXPECT_FALSE(connecting->settled());
}

// ---- voice-channel members

TEST_F(QChatTrafficTest, VoiceChannelMembersAreReadFromTheReplyList) {
  // The rows vary what the reader must cope with: padded and blank accids, missing fields, and
  // numbers that do not parse.
  service.qchat().update([](QChatScript& s) {
    s.members = {
        {{1, "880001"}, {3, " u1 "}, {4, "小明"}, {5, "https://example.invalid/a.png"}, {6, "{}"}, {7, "2"},
         {8, "1700000000000"}, {10, "1"}},
        {{1, "880001"}, {3, " "}},  // no accid: skipped
        {{3, "u2"}, {10, "0"}},
        {{3, "u3"}, {10, "+0"}, {7, "x"}, {8, ""}},
        {{3, "u4"}, {10, "no"}},
    };
  });
  auto qchat = connectedQChat();
  // Both ids go out as the plain number "12". Rows without field 1 still take the server id as the
  // caller wrote it, hence "+12" in the expected members.
  auto outcome = await("getRTCChannelOnlineMembers", {"+12", " 012 "});
  ASSERT_TRUE(outcome.resolved) << outcome.message;
  auto request = qchat->waitForFrame(25, 4, kWait);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->map(), (Map{{1, "12"}, {2, "12"}}));
  auto member = [](const char* serverId, const char* accid, double type, double joinTime, bool valid,
                   const char* nick = "", const char* avatar = "", const char* custom = "") {
    return Value(Dictionary{{"serverId", serverId}, {"accid", accid}, {"nick", nick}, {"avatar", avatar},
                            {"custom", custom}, {"type", type}, {"joinTime", joinTime}, {"valid", valid}});
  };
  // For valid, "0" and "+0" give false while "1" and even "no" give true. A type or joinTime that
  // is missing, empty or not a number becomes 0.
  EXPECT_EQ(outcome.value, Value(Array{
                               member("880001", "u1", 2, 1700000000000.0, true, "小明",
                                      "https://example.invalid/a.png", "{}"),
                               member("+12", "u2", 0, 0, false),
                               member("+12", "u3", 0, 0, false),
                               member("+12", "u4", 0, 0, true),
                           }));
}

TEST_F(QChatTrafficTest, VoiceChannelMembersRejectBadIdsAndRefusals) {
  connectedQChat();
  expectRejected(await("getRTCChannelOnlineMembers", {"abc", "1"}), "E_RTC_MEMBERS", "无效的 serverId 或 channelId");
  expectRejected(await("getRTCChannelOnlineMembers", {"1", ""}), "E_RTC_MEMBERS", "无效的 serverId 或 channelId");
  service.qchat().update([](QChatScript& s) { s.rtcMembers.result = 500; });
  // "-2" passes the id check here, unlike in a subscribe, so the error carries the server's 500
  // and not the message about invalid ids.
  auto refused = await("getRTCChannelOnlineMembers", {"1", "-2"});
  expectRejected(refused, "E_RTC_MEMBERS", "获取语音频道在线成员失败（500）");
  EXPECT_EQ(refused.error->code, 500);
}

// ---- requests that never get their reply

TEST_F(QChatTrafficTest, AnUnansweredSendFailsAtItsDeadline) {
  useTimeScale(0.1);  // a wider margin between the deadline and the waiter's own time-out
  service.qchat().update([](QChatScript& s) { s.send.send = false; });
  auto qchat = connectedQChat();
  // The 12,000 ms scale down to 1,200, and 200 more cover the time between starting the chatter
  // and sending, so 280 frames keep the worker checking past the deadline.
  chatter(*qchat, scaled(Millis(12000), 0.1) + Millis(200));
  auto outcome = await("send", {"1", "2", "hi", ""});
  expectRejected(outcome, "E_SEND", "QChat 请求超时");
  EXPECT_EQ(outcome.error, (foundation::Error{"NimCommonlink", -6, "QChat 请求超时"}));
}

TEST_F(QChatTrafficTest, ALinkDropFailsTheRequestsInFlight) {
  service.qchat().update([](QChatScript& s) { s.send.send = false; });
  auto qchat = connectedQChat();
  auto sending = call("send", {"1", "2", "hi", ""});
  // The drop must wait until the server has the request; otherwise the send could fail for lack of
  // a connection instead of being cut off in flight.
  ASSERT_TRUE(qchat->waitForFrame(24, 10, kWait));
  qchat->finish();
  auto outcome = await(sending);
  expectRejected(outcome, "E_SEND", "QChat 连接已断开");
  EXPECT_EQ(outcome.error->code, -5);
}

TEST_F(QChatTrafficTest, DisconnectFailsTheRequestsInFlightAndReportsOnce) {
  service.qchat().update([](QChatScript& s) { s.send.send = false; });
  auto qchat = connectedQChat();
  auto nim = service.waitForNimLogin(0);
  auto sending = call("send", {"1", "2", "hi", ""});
  ASSERT_TRUE(qchat->waitForFrame(24, 10, kWait));
  // Removes the reports made while connecting, so that the lists compared below hold only what the
  // disconnects caused.
  host->clearEvents();
  call("disconnect");
  auto outcome = await(sending);
  expectRejected(outcome, "E_SEND", "云信连接已关闭");
  // A close asked for by the caller gives -1, while a link that drops by itself gives -5.
  EXPECT_EQ(outcome.error->code, -1);
  EXPECT_TRUE(qchat->waitForPeerClose(kWait));
  EXPECT_TRUE(nim->waitForPeerClose(kWait));
  call("disconnect");
  // Leaves time for a second report or a reconnect to show up before the events are counted.
  runMainFor(scaled(Millis(2000)));
  EXPECT_EQ(reports(), (std::vector<StateReport>{{"disconnected", ""}}));
  EXPECT_EQ(reports(kNimStatusEvent), (std::vector<StateReport>{{"disconnected", ""}}));
}

// ---- churn

TEST_F(QChatTrafficTest, ConnectsAndDisconnectsRacingRequestsAndLinkDropsSettleEveryPromise) {
  // Replies take 20 ms and the pauses below at most 14, so sends are often still waiting when the
  // next call, drop or disconnect arrives.
  service.qchat().update([](QChatScript& s) { s.send.delivery.delay = Millis(20); });
  // The fixed seed repeats the same stream of numbers in each run. What a number is used for still
  // depends on timing, since a link is picked only once one exists.
  std::mt19937 random(20240601);
  std::vector<std::shared_ptr<vesk::testing::PendingPromise>> promises;
  for (int round = 0; round < 12; ++round) {
    promises.push_back(connect());
    for (int i = 0; i < 4; ++i) {
      // The ids are 1 to 4, then 11 to 14 and so on up to 114, with no repeats, so no subscribe
      // can be answered from ids accepted earlier.
      promises.push_back(call("subscribe", {std::to_string(round * 10 + i + 1)}));
      promises.push_back(call("send", {"1", "2", "round " + std::to_string(round), ""}));
      promises.push_back(call("getRTCChannelOnlineMembers", {"1", "2"}));
      promises.push_back(call("status"));
      runMainFor(Millis(random() % 15));
      if (random() % 3 == 0) {
        for (auto* links : {&service.nimLinks(), &service.qchatLinks()}) {
          // The count is tested first because a modulo by zero would be undefined when no link has
          // been accepted yet.
          if (std::size_t count = links->connectionCount()) links->connection(random() % count)->finish();
        }
      }
    }
    // Disconnects after rounds 2, 5, 8 and 11, so the other connects arrive on top of an earlier
    // one.
    if (round % 3 == 2) call("disconnect");
  }
  call("disconnect");
  for (const auto& promise : promises) {
    ASSERT_TRUE(host->await(promise, kWait)) << "a promise never settled";
    // Resolving and rejecting are both fine here; what counts is that each promise settles, and
    // does so once.
    EXPECT_EQ(promise->settleCount(), 1);
  }
  EXPECT_EQ(await("status").value["state"], Value("disconnected"));
}

}  // namespace
}  // namespace vesk::im::testing
