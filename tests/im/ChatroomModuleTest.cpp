// The "RoredeNimChatroom" module driven as JavaScript drives it, through the
// host's bridge, against the loopback chatroom service: every method's happy
// path, the status event orders, the link's faults, outstanding sends and
// history at drops, stops and time-outs, and moving a channel to another room.
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "ChatroomTestSupport.h"
// After the test service's headers, whose unqualified "testing" means GoogleTest's.
#include "BridgeHarness.h"

namespace vesk::im {
namespace {

using namespace chatroomtest;
using imtest::ChatroomScript;
using imtest::Map;
using imtest::PushShape;
using jshost::Array;
using jshost::Dictionary;
using jshost::PromiseOutcome;
using jshost::Value;
using vesk::testing::PendingPromise;
namespace room = imtest::chatroom;

// Static initialisation makes this call before main starts, so the registration is already done
// when the first fixture is set up.
static auto* const kKeyEnvironment = imtest::registerTestKeyEnvironment();

constexpr const char* kModule = "RoredeNimChatroom";
constexpr const char* kStatusEvent = "RoredeNimChatroom:status";
constexpr const char* kChannelStatusEvent = "RoredeNimChatroom:channelStatus";
constexpr const char* kMessageEvent = "RoredeNimChatroom:message";
constexpr const char* kChannelMessageEvent = "RoredeNimChatroom:channelMessage";
constexpr const char* kOnlineEvent = "RoredeNimChatroom:online";
constexpr const char* kSendResultEvent = "RoredeNimChatroom:sendResult";
constexpr const char* kRoomB = "20240602";

// The keys come out in the dictionary's own iteration order. The happy path test compares them
// with an alphabetical list, so that comparison covers order as well as content.
std::vector<std::string> keysOf(const Value& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.asDictionary()) keys.push_back(key);
  return keys;
}

// All three checks are non-fatal, so one failure shows the code and the message together, and a
// test that loops over cases goes on to the next.
void expectRejected(const PromiseOutcome& outcome, const std::string& code, const std::string& message) {
  EXPECT_FALSE(outcome.resolved);
  EXPECT_EQ(outcome.code, code);
  EXPECT_EQ(outcome.message, message);
}

std::string refusingLocationReply() {
  return R"({"link":["127.0.0.1:)" + std::to_string(imtest::refusingPort()) + R"("]})";
}

class ChatroomModuleTest : public ChatroomServiceTest {
 protected:
  // One listener on the live status event is enough: the tests also wait for messages, online
  // counts, send results and channel statuses without listening for those by name.
  void SetUp() override {
    ChatroomServiceTest::SetUp();
    host.listen(kModule, kStatusEvent);
  }

  // The bridge is invalidated and the host settled while the service still stands, so the module's
  // clients end before the servers they talk to are taken down. Calling the base class first would
  // let them see links fail during the teardown.
  void TearDown() override {
    host.bridge().invalidate();
    host.settle();
    ChatroomServiceTest::TearDown();
  }

  // Returns at once with the open promise, for tests that must act while the request is
  // outstanding. The await overload below blocks until it settles.
  std::shared_ptr<PendingPromise> call(const std::string& method, Array args = {}) {
    return host.call(kModule, method, std::move(args));
  }
  PromiseOutcome await(const std::string& method, Array args = {}) {
    return host.await(kModule, method, std::move(args));
  }
  // A promise that never settles fails the test here and yields a default outcome, so callers can
  // go on comparing fields without reading an empty optional.
  PromiseOutcome outcomeOf(const std::shared_ptr<PendingPromise>& promise) {
    auto outcome = host.await(promise);
    EXPECT_TRUE(outcome) << "the promise did not settle";
    return outcome.value_or(PromiseOutcome{});
  }

  static Array live(const std::string& roomId = kRoomId) { return {kAppKey, kAccount, kToken, roomId}; }
  // Argument order for both connectChannel and switchChannelRoom: the channel key comes first,
  // then the same four values as for the live channel. connectChannelAuto needs a sixth, boolean
  // argument, so its tests spell the array out.
  static Array member(const std::string& key, const std::string& roomId = kRoomId) {
    return {key, kAppKey, kAccount, kToken, roomId};
  }

  // A fatal assertion leaves only this helper, not the test that called it. After a failed connect
  // the test runs on, and the message printed here is the first failure to look at.
  void connectLive() {
    auto outcome = await("connect", live());
    ASSERT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
  }
  void connectMember(const std::string& key, const std::string& roomId = kRoomId) {
    auto outcome = await("connectChannel", member(key, roomId));
    ASSERT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
  }

  // Tears "live" down and forgets the events so far; the old client's late
  // reports find no slot.
  void disconnectLive() {
    call("disconnect");
    host.settle();
    // detailOf and waitForState search from the first recorded event. Without clearing, the next
    // case of a loop would be answered by the "error" left over from the one before.
    host.clearEvents();
  }

  // Two tests unpack this with structured bindings as link, send, history, so the order of the
  // fields is part of its use. A null link tells them that the setup failed.
  struct Outstanding {
    std::shared_ptr<imtest::LinkConnection> link;
    std::shared_ptr<PendingPromise> send;
    std::shared_ptr<PendingPromise> history;
  };
  // "live" connected, with a send and a history request that the server
  // received and leaves unanswered; no link when that did not come about.
  Outstanding sendAndHistoryLeftUnanswered() {
    // The replies are switched off before connecting, so no request can slip through and be
    // answered.
    service.script().update([](ChatroomScript& script) {
      script.send.send = false;
      script.history.send = false;
    });
    auto link = await("connect", live()).resolved ? service.waitForEntered(0) : nullptr;
    if (!link) return {};
    // Braced initialisers are evaluated from left to right, so the send is issued before the
    // history request.
    Outstanding outstanding{link, call("send", {"hello", ""}), call("fetchChannelHistory", {"live", 10, 0})};
    // Waiting until the server holds both frames makes sure that the drop or disconnect which
    // follows hits requests already on the wire, not ones still queued in the client.
    const bool received = link->waitForFrame(room::kRoomService, room::kSend, kWait) &&
                          link->waitForFrame(room::kRoomService, room::kHistory, kWait);
    return received ? outstanding : Outstanding{};
  }

  // "state" of every event of that name, in order.
  std::vector<std::string> states(const std::string& event = kStatusEvent) const {
    std::vector<std::string> found;
    for (const auto& recorded : host.eventsNamed(event)) found.push_back(recorded.body["state"].asString());
    return found;
  }
  // Counts since the last clearEvents, not from the moment of the call. After a first connection,
  // times = 2 therefore waits for the reconnection, while times = 1 would return at once.
  bool waitForState(const std::string& state, const std::string& event = kStatusEvent, std::size_t times = 1) {
    return host.waitFor([&] { return countState(event, state) >= times; });
  }
  std::size_t countState(const std::string& event, const std::string& state) const {
    const auto all = states(event);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), state));
  }
  // The detail of the first event of that name and state.
  std::string detailOf(const std::string& state, const std::string& event = kStatusEvent) const {
    for (const auto& recorded : host.eventsNamed(event)) {
      if (recorded.body["state"].asString() == state) return recorded.body["detail"].asString();
    }
    // A visible text and not an empty string, because "" is a valid detail, for instance of
    // "connected". A missing event then can't pass for one without detail.
    return "(no such event)";
  }
  // Index in the whole event list of the first event matching.
  std::ptrdiff_t indexOf(const std::string& event, const std::function<bool(const Value&)>& matches = {}) const {
    const auto all = host.events();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].name == event && (!matches || matches(all[i].body))) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }

  // As a member of the derived fixture it is destroyed before the members of the base class.
  vesk::testing::BridgeHarness host;
};

// ---------------------------------------------------------------------------
// Happy paths

TEST_F(ChatroomModuleTest, LiveChannelConnectsDeliversSendsFetchesAndDisconnects) {
  service.script().update([](ChatroomScript& script) {
    script.historyMessages = {imtest::chatMessage("h1", "first"), imtest::chatMessage("h2", "second")};
  });
  connectLive();
  // Read without waiting: both statuses must already have been recorded when the connect promise
  // resolves.
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connected"}));
  for (const auto& event : host.eventsNamed(kStatusEvent))
    EXPECT_EQ(event.body, Value(Dictionary{{"state", event.body["state"]}, {"detail", ""}}));
  EXPECT_EQ(await("status").value, Value(Dictionary{{"state", "connected"}, {"detail", ""}, {"connected", true}}));

  ASSERT_TRUE(host.waitForEvents(kOnlineEvent));
  EXPECT_EQ(host.eventsNamed(kOnlineEvent)[0].body, Value(Dictionary{{"count", 1234}}));

  auto link = service.waitForEntered(0);
  link->send(imtest::messagePush(imtest::chatMessage("m1", "你好", true)));
  ASSERT_TRUE(host.waitForEvents(kMessageEvent));
  EXPECT_EQ(host.eventsNamed(kMessageEvent)[0].body,
            Value(Dictionary{{"uuid", "m1"},
                             {"msgType", 0},
                             {"text", "你好"},
                             {"fromNick", "小助手"},
                             {"fromAvatar", "https://example.invalid/avatar.png"},
                             {"fromAccount", "helper-account"},
                             {"time", 1700000000123.0},
                             {"ext", R"({"level":3})"}}));

  // The surrounding blanks are there to be trimmed: the frame the server receives must carry the
  // bare text under tag 3. The resolved value is the client id, which the send result event has to
  // repeat.
  auto sent = await("send", {"  弹幕一条  ", ""});
  ASSERT_TRUE(sent.resolved) << sent.message;
  const std::string idClient = sent.value.asString();
  EXPECT_TRUE(std::regex_match(idClient, std::regex("[0-9a-f]{32}"))) << idClient;
  ASSERT_TRUE(host.waitForEvents(kSendResultEvent));
  EXPECT_EQ(host.eventsNamed(kSendResultEvent)[0].body,
            Value(Dictionary{{"idClient", idClient}, {"ok", true}, {"detail", ""}}));
  EXPECT_EQ(link->waitForFrame(room::kRoomService, room::kSend, kWait)->map()->at(3), "弹幕一条");

  // An empty channel key addresses the live channel, as the records show by carrying "live" as
  // their channelKey.
  auto history = await("fetchChannelHistory", {"", 0, 0});
  ASSERT_TRUE(history.resolved) << history.message;
  ASSERT_EQ(history.value.size(), 2u);
  EXPECT_EQ(history.value[0]["uuid"].asString(), "h1");
  EXPECT_EQ(history.value[1]["text"].asString(), "second");
  for (const Value& record : history.value.asArray()) {
    EXPECT_EQ(keysOf(record), (std::vector<std::string>{"channelKey", "customRaw", "ext", "fromAccount", "fromAvatar",
                                                        "fromNick", "msgType", "roomId", "text", "time", "uuid"}));
    EXPECT_EQ(record["channelKey"].asString(), "live");
    EXPECT_EQ(record["roomId"].asString(), kRoomId);
    EXPECT_EQ(record["customRaw"].asString(), R"({"level":3})");
  }
  const auto asked = link->waitForFrame(room::kRoomService, room::kHistory, kWait);
  ASSERT_TRUE(asked);
  // The request body starts with eight bytes of time, so the byte at index 8 is the low byte of
  // the limit. Zero is raised to 1 instead of being sent as it is.
  EXPECT_EQ(asked->frame.body[8], 1) << "limit 0 asks for 1";

  call("disconnect");
  ASSERT_TRUE(waitForState("disconnected"));
  EXPECT_EQ(await("status").value, Value(Dictionary{{"state", "disconnected"}, {"detail", ""}, {"connected", false}}));
  EXPECT_TRUE(link->waitForPeerClose(kWait));
  // The link has already closed by now. The extra time would bring out a late "error" or a second
  // "disconnected" from the stopped client, which the exact list below would catch.
  runMainFor(scaled(Millis(2000)));
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
}

TEST_F(ChatroomModuleTest, MemberChannelReportsWithItsKeyAndNeverPolls) {
  // A key that was never connected answers "idle" and does not reject. After a disconnect the same
  // query gives "disconnected", as the end of this test checks.
  EXPECT_EQ(await("channelStatus", {"fans"}).value,
            Value(Dictionary{{"state", "idle"}, {"detail", ""}, {"connected", false}}));
  // Keys are trimmed on the way in: this one is stored and reported as "fans", and later calls
  // with other blanks around it reach the same channel.
  connectMember("  fans \n");
  const auto statuses = host.eventsNamed(kChannelStatusEvent);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].body,
            Value(Dictionary{{"channelKey", "fans"}, {"roomId", kRoomId}, {"state", "connected"}, {"detail", ""}}));
  EXPECT_TRUE(host.eventsNamed(kStatusEvent).empty());
  EXPECT_EQ(await("channelStatus", {" fans"}).value["state"].asString(), "connected");

  auto link = service.waitForEntered(0);
  link->send(imtest::messagePush(imtest::chatMessage("m1", "hi")));
  // A room info push that nobody asked for, carrying a count of 9. The check further down expects
  // that it raises no online event for a member channel.
  link->send(imtest::ServerFrame::push(room::kRoomService, room::kRoomInfo, imtest::encodeMap({{101, "9"}})));
  ASSERT_TRUE(host.waitForEvents(kChannelMessageEvent));
  const Value message = host.eventsNamed(kChannelMessageEvent)[0].body;
  // The live message event has eight fields. A member message adds channelKey, roomId and
  // customRaw, which makes eleven.
  EXPECT_EQ(keysOf(message).size(), 11u);
  EXPECT_EQ(message["channelKey"].asString(), "fans");
  EXPECT_EQ(message["roomId"].asString(), kRoomId);
  EXPECT_EQ(message["customRaw"].asString(), R"({"level":3})");

  // The member channel is connected at this point, yet send still rejects: it works on the live
  // channel alone, and that one has not been opened here.
  expectRejected(await("send", {"hello", ""}), "E_STATE", "聊天室尚未连接");
  auto history = await("fetchChannelHistory", {"fans", 500, 1700000000000.9});
  ASSERT_TRUE(history.resolved) << history.message;
  const auto asked = link->waitForFrame(room::kRoomService, room::kHistory, kWait);
  EXPECT_EQ(asked->frame.body[8], 100) << "limit 500 asks for 100";
  // The fraction must be cut off, not rounded. 1700000000000 is divisible by 256, so the expected
  // low byte is 0; rounding .9 up would give 1700000000001 and a low byte of 1.
  EXPECT_EQ(asked->frame.body[0], 1700000000000 & 0xFF);

  runMainFor(scaled(Millis(15000)));  // past a poll interval
  EXPECT_TRUE(host.eventsNamed(kOnlineEvent).empty());
  for (const auto& recorded : link->frames()) EXPECT_NE(recorded.frame.commandId, room::kRoomInfo) << "polled";

  call("disconnectChannel", {" fans "});
  ASSERT_TRUE(waitForState("disconnected", kChannelStatusEvent));
  // The room id is empty once the channel is torn down, unlike in the "connected" event, which
  // named the room.
  EXPECT_EQ(host.eventsNamed(kChannelStatusEvent).back().body,
            Value(Dictionary{{"channelKey", "fans"}, {"roomId", ""}, {"state", "disconnected"}, {"detail", ""}}));
  EXPECT_EQ(await("channelStatus", {"fans"}).value["state"].asString(), "disconnected");
  runMainFor(scaled(Millis(2000)));
  EXPECT_EQ(countState(kChannelStatusEvent, "disconnected"), 1u);
}

TEST_F(ChatroomModuleTest, AutomaticMemberChannelComesBackAfterALostLink) {
  // The last argument turns reconnecting on. Plain connectChannel ends in "disconnected" after a
  // failure, as a later test shows.
  auto outcome = await("connectChannelAuto", {"fans", kAppKey, kAccount, kToken, kRoomId, true});
  ASSERT_TRUE(outcome.resolved) << outcome.message;
  service.waitForEntered(0)->finish();
  // Two "connected" events are needed, because the first one was recorded before the link was
  // finished.
  ASSERT_TRUE(waitForState("connected", kChannelStatusEvent, 2));
  EXPECT_EQ(states(kChannelStatusEvent),
            (std::vector<std::string>{"connecting", "connected", "error", "reconnecting", "connecting", "connected"}));
  EXPECT_EQ(detailOf("error", kChannelStatusEvent), "聊天室连接已断开");
}

// ---------------------------------------------------------------------------
// Arguments

TEST_F(ChatroomModuleTest, RefusesBadArgumentsWithTheirTexts) {
  // One character above the accepted length; the next test connects with exactly 32.
  const std::string longRoom(33, '1');
  struct Case {
    const char* method;
    Array args;
    const char* message;
  };
  // Credentials count as missing when they hold nothing but blanks, the full-width space included.
  // Room ids are not trimmed, so " 123" is refused. "live" is reserved and can't name a member
  // channel, and switchChannelRoom has its own text for bad credentials or rooms.
  const Case cases[] = {
      {"connect", {kAppKey, kAccount, "", kRoomId}, "缺少有效的 appKey/account/token/roomId"},
      {"connect", {" \n", kAccount, kToken, kRoomId}, "缺少有效的 appKey/account/token/roomId"},
      {"connect", {kAppKey, "　", kToken, kRoomId}, "缺少有效的 appKey/account/token/roomId"},
      {"connect", live(" 123"), "缺少有效的 appKey/account/token/roomId"},
      {"connect", live(""), "缺少有效的 appKey/account/token/roomId"},
      {"connect", live(longRoom), "缺少有效的 appKey/account/token/roomId"},
      {"connect", live("12a"), "缺少有效的 appKey/account/token/roomId"},
      {"connectChannel", member("live"), "无效的聊天室通道标识"},
      {"connectChannel", member(""), "无效的聊天室通道标识"},
      {"connectChannel", member(" \t"), "无效的聊天室通道标识"},
      {"connectChannel", member("fans", "x"), "缺少有效的 appKey/account/token/roomId"},
      {"connectChannelAuto", {"live", kAppKey, kAccount, kToken, kRoomId, true}, "无效的聊天室通道标识"},
      {"switchChannelRoom", member("live"), "无效的聊天室通道标识"},
      {"switchChannelRoom", member("fans", ""), "入场响应没有返回有效的成员聊天室"},
      {"switchChannelRoom", {"fans", kAppKey, kAccount, " ", kRoomId}, "入场响应没有返回有效的成员聊天室"},
  };
  for (const Case& c : cases) expectRejected(await(c.method, c.args), "E_PARAM", c.message);
  // Refusals happen before any work starts: after all the cases there is neither a status event
  // nor a location query.
  EXPECT_TRUE(host.events().empty());
  EXPECT_TRUE(service.http().requests().empty());
}

TEST_F(ChatroomModuleTest, AcceptsRoomIdsOfThirtyTwoNumericCharactersOfAnyScript) {
  // The second id consists of full-width digits, three bytes each in UTF-8, so a check for ASCII
  // digits would refuse it. Finding the link under the same string proves that the id was not
  // normalised to 202406 on its way to the server.
  for (const std::string& roomId : {std::string(32, '9'), std::string("２０２４０６")}) {
    auto outcome = await("connect", live(roomId));
    ASSERT_TRUE(outcome.resolved) << outcome.message;
    auto link = service.waitForEnteredRoom(roomId);
    ASSERT_TRUE(link) << "the room id was not passed on unchanged";
  }
}

TEST_F(ChatroomModuleTest, ConnectTearsTheLiveChannelDownEvenWithBadArguments) {
  // A location query that gets no answer keeps the first connect open, so there is something to
  // tear down when the second call arrives.
  service.http().queueReply(imtest::kChatroomLbsPath, imtest::HttpReply::silent());
  auto first = call("connect", live());
  ASSERT_TRUE(waitForState("connecting"));
  expectRejected(await("connect", {kAppKey, kAccount, "", kRoomId}), "E_PARAM",
                 "缺少有效的 appKey/account/token/roomId");
  expectRejected(outcomeOf(first), "E_CANCELLED", "已断开");
  // The state can be queried as "disconnected" although no such event is sent: the list below
  // still holds the single "connecting" of the first attempt.
  EXPECT_EQ(await("status").value["state"].asString(), "disconnected");
  runMainFor(scaled(Millis(2000)));
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting"}));
}

TEST_F(ChatroomModuleTest, ASecondConnectCancelsTheFirstAndOnlyItsClientReports) {
  service.http().queueReply(imtest::kChatroomLbsPath,
                            imtest::HttpReply::ok(service.locationReply()).after(scaled(Millis(4000))));
  auto first = call("connect", live());
  ASSERT_TRUE(waitForState("connecting"));
  // The delayed reply is queued for one request. Waiting until the first client has taken it keeps
  // the second client from drawing it instead, which would turn the test round.
  ASSERT_TRUE(service.http().waitForRequests(1, kWait));
  auto second = call("connect", live());
  expectRejected(outcomeOf(first), "E_CANCELLED", "已断开");
  EXPECT_TRUE(outcomeOf(second).resolved);
  runMainFor(scaled(Millis(6000)));  // the first client's late query returns and it leaves
  // One "connecting" per client, then the "connected" of the second. The first client's query is
  // answered after 4 s, within the 6 s waited, and must lead neither to an event nor to a room
  // entry.
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connecting", "connected"}));
  EXPECT_EQ(service.script().entered().size(), 1u);
}

// ---------------------------------------------------------------------------
// Status orders and link failures

TEST_F(ChatroomModuleTest, FailedAttemptWithReconnectRejectsThenKeepsTrying) {
  // Queued for a single request, so the retry gets the service's normal reply and succeeds. The
  // promise reports the first attempt alone; the later "connected" arrives just as an event.
  service.http().queueReply(imtest::kChatroomLbsPath, imtest::HttpReply::ok("{}"));
  expectRejected(await("connect", live()), "E_CONNECT", "云信没有返回有效的聊天室地址");
  ASSERT_TRUE(waitForState("connected"));
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "error", "reconnecting", "connecting", "connected"}));
  EXPECT_EQ(detailOf("error"), "云信没有返回有效的聊天室地址");
}

TEST_F(ChatroomModuleTest, FailedMemberChannelWithoutReconnectEndsDisconnected) {
  // Read once and kept, so that the reply and the expected error text name the same port.
  const int port = imtest::refusingPort();
  service.http().setReply(imtest::kChatroomLbsPath,
                          imtest::HttpReply::ok(R"({"link":["127.0.0.1:)" + std::to_string(port) + R"("]})"));
  const std::string text =
      "TCP 连接失败 (127.0.0.1:" + std::to_string(port) + ", errno=" + std::to_string(ECONNREFUSED) + ")";
  expectRejected(await("connectChannel", member("fans")), "E_CONNECT", text);
  ASSERT_TRUE(waitForState("disconnected", kChannelStatusEvent));
  runMainFor(scaled(Millis(3000)));  // longer than a back-off wait
  EXPECT_EQ(states(kChannelStatusEvent), (std::vector<std::string>{"connecting", "error", "disconnected"}));
  EXPECT_EQ(detailOf("error", kChannelStatusEvent), text);
  EXPECT_EQ(service.http().requests().size(), 1u) << "tried again";
  EXPECT_EQ(await("channelStatus", {"fans"}).value["state"].asString(), "disconnected");
}

TEST_F(ChatroomModuleTest, RefusedHandshakeAndEntryGiveTheServersCode) {
  service.script().updateRoom("1001", [](ChatroomScript& script) { script.handshake.result = 403; });
  service.script().updateRoom("1002", [](ChatroomScript& script) { script.enter.result = 417; });
  service.script().updateRoom("1003", [](ChatroomScript& script) { script.answerEmbeddedEnter = true; });
  const std::pair<const char*, const char*> cases[] = {
      {"1001", "聊天室握手失败：403"},
      {"1002", "进入直播聊天室失败：417"},
  };
  for (const auto& [roomId, text] : cases) {
    expectRejected(await("connect", live(roomId)), "E_CONNECT", text);
    EXPECT_EQ(detailOf("error"), text);
    // The live channel keeps retrying after a failure. Disconnecting stops those retries and
    // clears the events, so the next room starts from an empty list.
    disconnectLive();
  }
  // An enter reply to the embedded copy and to the RC4 copy: one "connected".
  ASSERT_TRUE(await("connect", live("1003")).resolved);
  // Time for the second enter reply to arrive; if it were taken as another entry, the list would
  // show a further "connected".
  runMainFor(scaled(Millis(2000)));
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connected"}));
}

TEST_F(ChatroomModuleTest, AHandshakeReplyInTheClearNeverEntersTheRoom) {
  service.script().update([](ChatroomScript& script) { script.handshake.delivery.encrypt = false; });
  auto connecting = call("connect", live());
  ASSERT_TRUE(service.links().waitForConnections(1, kWait));
  runMainFor(scaled(Millis(4000)));
  EXPECT_EQ(countState(kStatusEvent, "connected"), 0u);
  EXPECT_TRUE(service.script().entered().empty());
  // The enter request travels embedded in the handshake first and later as a frame of its own.
  // That second one must wait for a valid handshake reply, so its command id may not appear among
  // the received frames.
  for (const auto& recorded : service.links().connection(0)->frames()) {
    EXPECT_NE(recorded.frame.commandId, room::kEnter) << "the enter request went out again";
  }
}

TEST_F(ChatroomModuleTest, ALostLinkReportsAndReconnects) {
  connectLive();
  service.waitForEntered(0)->finish();
  ASSERT_TRUE(waitForState("connected", kStatusEvent, 2));
  EXPECT_EQ(states(),
            (std::vector<std::string>{"connecting", "connected", "error", "reconnecting", "connecting", "connected"}));
  EXPECT_EQ(detailOf("error"), "聊天室连接已断开");
}

TEST_F(ChatroomModuleTest, PeerClosingMidFrameFailsOutstandingWorkBeforeTheError) {
  auto [link, send, history] = sendAndHistoryLeftUnanswered();
  ASSERT_TRUE(link);
  // Must be set before the send: the link then closes after 12 bytes, which leaves the client with
  // the start of a message frame and never the rest.
  link->closeAfter(12);
  link->send(imtest::messagePush(imtest::chatMessage("cut", "never whole")));

  expectRejected(outcomeOf(send), "E_SEND", "聊天室连接已断开");
  expectRejected(outcomeOf(history), "E_HISTORY", "聊天室连接已断开");
  ASSERT_TRUE(waitForState("reconnecting"));
  const auto result = indexOf(kSendResultEvent);
  const auto error = indexOf(kStatusEvent, [](const Value& body) { return body["state"].asString() == "error"; });
  // indexOf gives -1 for a missing event, and -1 would satisfy the comparison on the next line.
  // This check rules that out first.
  ASSERT_GE(result, 0);
  EXPECT_LT(result, error) << "the send's failure came after the link's error";
  EXPECT_EQ(host.eventsNamed(kSendResultEvent)[0].body["detail"].asString(), "聊天室连接已断开");
  EXPECT_FALSE(host.eventsNamed(kSendResultEvent)[0].body["ok"].asBool());
  EXPECT_EQ(detailOf("error"), "聊天室连接已断开");
  EXPECT_TRUE(host.eventsNamed(kMessageEvent).empty()) << "the half frame was delivered";
}

TEST_F(ChatroomModuleTest, AResetLinkReportsTheSocketError) {
  connectLive();
  service.waitForEntered(0)->reset();
  ASSERT_TRUE(waitForState("reconnecting"));
  const std::string detail = detailOf("error");
  // Which call notices the reset depends on timing. A read reports ECONNRESET; a write, such as a
  // heartbeat, may report ECONNRESET or EPIPE. All three texts are accepted, but the plain
  // "connection closed" text is not.
  const std::regex socketError("读取失败 \\(errno=" + std::to_string(ECONNRESET) + "\\)|发送数据失败 \\(errno=(" +
                               std::to_string(ECONNRESET) + "|" + std::to_string(EPIPE) + ")\\)");
  EXPECT_TRUE(std::regex_match(detail, socketError)) << detail;
}

TEST_F(ChatroomModuleTest, UndecodableFramesAreDroppedAndTheLinkStays) {
  connectLive();
  auto link = service.waitForEntered(0);
  imtest::ServerFrame badCompressed = imtest::messagePush(imtest::chatMessage("x", "bad"));
  badCompressed.compressed = true;
  badCompressed.body = imtest::bytesOf("\x05\x00\x00\x00not zlib");
  // Eight bytes of wrapper body here and nine in the frame further down: one is too short to be
  // unpacked, the other is long enough but holds nothing that decodes.
  imtest::ServerFrame shortWrapper{4, 10, 0, std::nullopt, false, imtest::Bytes(8, 0)};
  imtest::ServerFrame otherService4 = imtest::wrap(imtest::messagePush(imtest::chatMessage("w3", "no")), 3);
  imtest::ServerFrame undecodableWrapper{4, 10, 0, std::nullopt, false, imtest::Bytes(9, 0)};
  link->sendBytes(imtest::fromHex("05 0D 07 00 00 02"));  // L = 5 with a result code that does not fit
  link->sendCoalesced({badCompressed, shortWrapper, otherService4, undecodableWrapper});
  // Sent after all the bad input. Its arrival shows that the reader dropped each frame at its full
  // length and stayed in step with the stream.
  link->send(imtest::messagePush(imtest::chatMessage("good", "still here")));
  ASSERT_TRUE(host.waitForEvents(kMessageEvent));
  runMainFor(scaled(Millis(2000)));
  ASSERT_EQ(host.eventsNamed(kMessageEvent).size(), 1u);
  EXPECT_EQ(host.eventsNamed(kMessageEvent)[0].body["uuid"].asString(), "good");
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connected"}));
}

TEST_F(ChatroomModuleTest, ALengthThatCanNeverBeReadEndsTheLink) {
  // A length that never terminates, one that is too large to represent, and one of 16777217, a
  // single byte above 16 MiB. Bad frames can be skipped, but without a usable length the start of
  // the next frame is unknown, so the link has to end.
  const imtest::Bytes cases[] = {imtest::unterminatedLength(), imtest::oversizedLength(),
                                 imtest::varint((16u << 20) + 1)};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A room per case, so that waitForEnteredRoom finds this case's link and not one left from an
    // earlier round.
    const std::string roomId = std::to_string(3000 + i);
    ASSERT_TRUE(await("connect", live(roomId)).resolved);
    service.waitForEnteredRoom(roomId)->sendBytes(cases[i]);
    ASSERT_TRUE(waitForState("error")) << "case " << i;
    EXPECT_EQ(detailOf("error"), "聊天室数据流无效") << "case " << i;
    disconnectLive();
  }
}

TEST_F(ChatroomModuleTest, InflateBombsAreDroppedAndExactlyEightMebibytesPass) {
  connectLive();
  auto link = service.waitForEntered(0);
  const std::size_t limit = 8u << 20;
  const imtest::Bytes raw = imtest::encodeMap({{1, "almost"}, {3, std::string(1000, 'a')}});
  // The body passed in is already compressed; the helper just wraps it in a message push and sets
  // the flag that makes the client inflate it.
  auto compressedPush = [](imtest::Bytes body) {
    imtest::ServerFrame frame = imtest::ServerFrame::push(room::kRoomService, room::kMessage, std::move(body));
    frame.compressed = true;
    return frame;
  };
  // The first body declares its full 100 MiB, the second admits to just 1000 bytes. Both must be
  // dropped, so neither the declared size nor the real output can be the sole check.
  link->send(compressedPush(imtest::compressedZerosBody(100u << 20, 100u << 20)));
  link->send(compressedPush(imtest::compressedZerosBody(100u << 20, 1000)));
  // The data is a valid message, but the declared size is one byte too high here and one too low
  // on the next line. A size that doesn't match exactly is enough to drop the frame.
  link->send(compressedPush(imtest::compressedBody(raw, static_cast<std::uint32_t>(raw.size() + 1))));
  link->send(compressedPush(imtest::compressedBody(raw, static_cast<std::uint32_t>(raw.size() - 1))));
  // {1: "big", 2: "0", 3: text}: 14 bytes of tags and lengths, the text the rest of 8 MiB.
  const imtest::Bytes exact = imtest::encodeMap({{1, "big"}, {2, "0"}, {3, std::string(limit - 14, 'a')}});
  // Guards the figure of 14 above: if the encoding took a different number of bytes, the frame
  // would no longer sit exactly on the limit and its delivery would prove less.
  ASSERT_EQ(exact.size(), limit);
  link->send(compressedPush(imtest::compressedBody(exact)));
  // Inflating and decoding several large bodies takes a while, hence a longer wait than elsewhere.
  ASSERT_TRUE(host.waitForEvents(kMessageEvent, 1, Millis(60000)));
  runMainFor(scaled(Millis(2000)));
  ASSERT_EQ(host.eventsNamed(kMessageEvent).size(), 1u);
  EXPECT_EQ(host.eventsNamed(kMessageEvent)[0].body["uuid"].asString(), "big");
  EXPECT_EQ(host.eventsNamed(kMessageEvent)[0].body["text"].asString().size(), limit - 14);
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connected"}));
}

TEST_F(ChatroomModuleTest, SplitCoalescedAndWrappedFramesAreDelivered) {
  connectLive();
  auto link = service.waitForEntered(0);
  // Three writes 20 ms apart make the client put one frame together from several reads. The next
  // call does the opposite, with two frames in one write, the second of them compressed.
  link->send(imtest::messagePush(imtest::chatMessage("split", "a")), imtest::Delivery{.writes = 3, .gap = Millis(20)});
  link->sendCoalesced({imtest::messagePush(imtest::chatMessage("one", "b")),
                       imtest::messagePush(imtest::chatMessage("two", "c"), PushShape::compressed)});
  link->send(imtest::messagePush(imtest::chatMessage("wrapped", "d"), PushShape::wrapped));
  link->send(imtest::messagePush(imtest::chatMessage("both", "e"), PushShape::wrappedCompressed));
  ASSERT_TRUE(host.waitForEvents(kMessageEvent, 5));
  std::vector<std::string> uuids;
  for (const auto& event : host.eventsNamed(kMessageEvent)) uuids.push_back(event.body["uuid"].asString());
  // Compared as a list, so delivery has to keep the order of sending across all the shapes.
  EXPECT_EQ(uuids, (std::vector<std::string>{"split", "one", "two", "wrapped", "both"}));
}

TEST_F(ChatroomModuleTest, DisconnectDuringTheBackoffStopsTheRetries) {
  service.http().setReply(imtest::kChatroomLbsPath, imtest::HttpReply::ok(refusingLocationReply()));
  auto connecting = call("connect", live());
  ASSERT_TRUE(waitForState("reconnecting"));
  call("disconnect");
  ASSERT_TRUE(waitForState("disconnected"));
  runMainFor(scaled(Millis(4000)));  // longer than the 1 s and 2 s waits
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "error", "reconnecting", "disconnected"}));
  // A single location query means that the retry was cancelled during its wait and never started.
  EXPECT_EQ(service.http().requests().size(), 1u);
}

TEST_F(ChatroomModuleTest, WithoutListenersNoEventsButPromisesAndStatusFollow) {
  // Takes back the listener that SetUp added. From here on, the module's state can be seen through
  // promises only.
  host.unlisten(kModule);
  connectLive();
  EXPECT_EQ(await("status").value["state"].asString(), "connected");
  service.waitForEntered(0)->send(imtest::messagePush(imtest::chatMessage("m", "unheard")));
  ASSERT_TRUE(await("send", {"hello", ""}).resolved);
  runMainFor(scaled(Millis(2000)));
  EXPECT_TRUE(host.events().empty());
}

TEST_F(ChatroomModuleTest, InvalidateCancelsOpenPromisesWithoutEvents) {
  service.http().setReply(imtest::kChatroomLbsPath, imtest::HttpReply::silent());
  auto connecting = call("connect", live());
  auto fans = call("connectChannel", member("fans"));
  ASSERT_TRUE(service.http().waitForRequests(2, kWait));
  // Both clients have reported by now; clearing here means that whatever is found at the end came
  // from the invalidation. TearDown invalidates the bridge again, so a second call has to be
  // harmless.
  host.clearEvents();
  host.bridge().invalidate();
  expectRejected(outcomeOf(connecting), "E_CANCELLED", "已断开");
  expectRejected(outcomeOf(fans), "E_CANCELLED", "已断开");
  runMainFor(scaled(Millis(2000)));
  EXPECT_TRUE(host.events().empty());
}

// ---------------------------------------------------------------------------
// Sends and history outstanding

TEST_F(ChatroomModuleTest, SendAndHistoryNeedAConnectedChannel) {
  expectRejected(await("send", {"hello", ""}), "E_STATE", "聊天室尚未连接");
  expectRejected(await("fetchChannelHistory", {"", 10, 0}), "E_STATE", "聊天室通道尚未连接");
  expectRejected(await("fetchChannelHistory", {"fans", 10, 0}), "E_STATE", "聊天室通道尚未连接");
  service.http().setReply(imtest::kChatroomLbsPath, imtest::HttpReply::silent());
  auto connecting = call("connect", live());
  // The same call now rejects with E_SEND and not E_STATE. Without a channel the module itself
  // refuses; while one is connecting, the request reaches the client, which refuses it. History
  // behaves alike with E_HISTORY.
  expectRejected(await("send", {"hello", ""}), "E_SEND", "聊天室尚未连接");
  expectRejected(await("fetchChannelHistory", {"live", 10, 0}), "E_HISTORY", "聊天室尚未连接");
}

TEST_F(ChatroomModuleTest, RefusedLinesAndServerResultsRejectWithTheirTexts) {
  service.script().update([](ChatroomScript& script) {
    script.send.result = 403;
    script.history.result = 500;
  });
  connectLive();
  expectRejected(await("send", {" \n ", ""}), "E_SEND", "弹幕内容不能为空");
  // One character above the limit of 100.
  expectRejected(await("send", {std::string(101, 'x'), ""}), "E_SEND", "弹幕最多 100 个字符");
  // Lines refused before sending reject the promise but produce no send result event. The refusal
  // by the server below produces both.
  EXPECT_TRUE(host.eventsNamed(kSendResultEvent).empty());
  expectRejected(await("send", {"hello", ""}), "E_SEND", "code=403");
  ASSERT_TRUE(host.waitForEvents(kSendResultEvent));
  EXPECT_EQ(host.eventsNamed(kSendResultEvent)[0].body["ok"], Value(false));
  EXPECT_EQ(host.eventsNamed(kSendResultEvent)[0].body["detail"].asString(), "code=403");
  expectRejected(await("fetchChannelHistory", {"live", 10, 0}), "E_HISTORY", "code=500");
}

TEST_F(ChatroomModuleTest, ALateSendResultStillReportsAfterTheTimeOut) {
  service.script().update([](ChatroomScript& script) { script.send.delivery.delay = scaled(Millis(20000)); });
  connectLive();
  auto sent = await("send", {"hello", ""});
  expectRejected(sent, "E_SEND", "发送弹幕超时");
  // One send leads to two results: the time-out, which also settles the promise, and the server's
  // late success. Both carry the same idClient, so a listener can correct the line it had marked
  // as failed.
  ASSERT_TRUE(host.waitForEvents(kSendResultEvent, 2));
  const auto results = host.eventsNamed(kSendResultEvent);
  EXPECT_EQ(results[0].body["detail"].asString(), "发送弹幕超时");
  EXPECT_EQ(results[0].body["ok"], Value(false));
  EXPECT_EQ(results[1].body["ok"], Value(true));
  EXPECT_EQ(results[1].body["idClient"], results[0].body["idClient"]);
}

TEST_F(ChatroomModuleTest, ALateHistoryReplyTimesOut) {
  service.script().update([](ChatroomScript& script) { script.history.delivery.delay = scaled(Millis(20000)); });
  connectLive();
  expectRejected(await("fetchChannelHistory", {"", 10, 0}), "E_HISTORY", "拉取聊天室历史超时");
}

TEST_F(ChatroomModuleTest, DisconnectCancelsOutstandingSendsAndFailsHistory) {
  auto [link, send, history] = sendAndHistoryLeftUnanswered();
  ASSERT_TRUE(link);
  call("disconnect");
  // The two requests end differently: the send is cancelled like an open connect, while history
  // fails with its own code and text.
  expectRejected(outcomeOf(send), "E_CANCELLED", "已断开");
  expectRejected(outcomeOf(history), "E_HISTORY", "聊天室已断开");
  runMainFor(scaled(Millis(2000)));
  EXPECT_TRUE(host.eventsNamed(kSendResultEvent).empty()) << "the stopped client's report reached JavaScript";
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
}

TEST_F(ChatroomModuleTest, SendsBlockedByAServerThatStopsReadingEndAtDisconnect) {
  connectLive();
  auto link = service.waitForEntered(0);
  link->stopReading();
  const std::string bulk(1u << 20, 'j');
  std::vector<std::shared_ptr<PendingPromise>> sends;
  // Twenty-four sends of about 1 MiB each, more than the socket buffers are expected to hold while
  // the server isn't reading.
  for (int i = 0; i < 24; ++i) sends.push_back(call("send", {"hello", bulk}));
  // The socket buffers take a few megabytes; then a write blocks, and with it
  // the worker's next heartbeat and every later send.
  runMainFor(scaled(Millis(4000)));
  // If the last send had settled by now, the blocked state would not have been reached and the
  // rest of the test would show nothing.
  ASSERT_FALSE(sends.back()->settled()) << "no write ever blocked";
  call("disconnect");
  for (const auto& send : sends) {
    // What counts is that each promise settles, the ones stuck behind the blocked write included.
    // The code is left open and only success is ruled out.
    auto outcome = outcomeOf(send);
    EXPECT_FALSE(outcome.resolved);
  }
  ASSERT_TRUE(waitForState("disconnected"));
}

TEST_F(ChatroomModuleTest, ASendRacingADisconnectAlwaysSettles) {
  connectLive();
  auto send = call("send", {"hello", ""});
  call("disconnect");
  auto outcome = outcomeOf(send);
  // Any of three endings is fine: the reply came first, the send was cancelled, or the client
  // refused it. A promise left open is not, and outcomeOf reports that.
  if (!outcome.resolved) {
    EXPECT_TRUE(outcome.code == "E_CANCELLED" || outcome.code == "E_SEND") << outcome.code;
  }
}

// ---------------------------------------------------------------------------
// Moving a member channel to another room

TEST_F(ChatroomModuleTest, SwitchMovesTheChannelOnceTheNewRoomIsEntered) {
  connectMember("fans");
  auto oldLink = service.waitForEntered(0);
  host.clearEvents();
  ASSERT_TRUE(await("switchChannelRoom", member("fans", kRoomB)).resolved);
  // The new client stays silent until it has entered. The move then shows as one "connected" with
  // the new room id, with no "connecting" or "disconnected" in between.
  EXPECT_EQ(host.eventsNamed(kChannelStatusEvent).size(), 1u) << "the pending client's own statuses were reported";
  EXPECT_EQ(host.eventsNamed(kChannelStatusEvent)[0].body,
            Value(Dictionary{{"channelKey", "fans"}, {"roomId", kRoomB}, {"state", "connected"}, {"detail", ""}}));
  EXPECT_EQ(await("channelStatus", {"fans"}).value["state"].asString(), "connected");
  EXPECT_TRUE(oldLink->waitForPeerClose(kWait));
  service.waitForEnteredRoom(kRoomB)->send(imtest::messagePush(imtest::chatMessage("b1", "from B")));
  ASSERT_TRUE(host.waitForEvents(kChannelMessageEvent));
  EXPECT_EQ(host.eventsNamed(kChannelMessageEvent)[0].body["roomId"].asString(), kRoomB);
  auto history = await("fetchChannelHistory", {"fans", 1, 0});
  EXPECT_TRUE(history.resolved);
  runMainFor(scaled(Millis(20000)));  // the cancelled time-out never fires
  EXPECT_EQ(host.eventsNamed(kChannelStatusEvent).size(), 1u);
}

TEST_F(ChatroomModuleTest, SwitchOnANewKeyCreatesTheChannel) {
  ASSERT_TRUE(await("switchChannelRoom", member("guests", kRoomB)).resolved);
  EXPECT_EQ(await("channelStatus", {"guests"}).value["state"].asString(), "connected");
  EXPECT_EQ(host.eventsNamed(kChannelStatusEvent).back().body["roomId"].asString(), kRoomB);
}

TEST_F(ChatroomModuleTest, ASecondSwitchIsBusyAndTheFirstStillCompletes) {
  connectMember("fans");
  // The delay keeps the first switch pending while the second one is tried.
  service.script().updateRoom(kRoomB,
                              [](ChatroomScript& script) { script.handshake.delivery.delay = scaled(Millis(5000)); });
  auto first = call("switchChannelRoom", member("fans", kRoomB));
  expectRejected(await("switchChannelRoom", member("fans", "20240603")), "E_BUSY", "正在连接成员聊天室，请稍候");
  EXPECT_TRUE(outcomeOf(first).resolved);
  // A short wait is enough, because the first switch has just taken its 5 s handshake delay; a
  // client started by the refused call would have entered long before.
  EXPECT_FALSE(service.waitForEnteredRoom("20240603", Millis(200))) << "the refused switch started a client";
}

TEST_F(ChatroomModuleTest, ASilentRoomTimesTheSwitchOutAndTheOldLinkKeepsDelivering) {
  connectMember("fans");
  auto oldLink = service.waitForEntered(0);
  service.script().updateRoom(kRoomB, [](ChatroomScript& script) { script.handshake.send = false; });
  host.clearEvents();
  expectRejected(await("switchChannelRoom", member("fans", kRoomB)), "E_TIMEOUT", "连接成员聊天室超时");
  ASSERT_EQ(host.eventsNamed(kChannelStatusEvent).size(), 1u);
  // The event names the room the channel still belongs to, not the one that failed. The state
  // turns to "error" even though the old link goes on working, as the message sent afterwards
  // shows.
  EXPECT_EQ(host.eventsNamed(kChannelStatusEvent)[0].body,
            Value(Dictionary{
                {"channelKey", "fans"}, {"roomId", kRoomId}, {"state", "error"}, {"detail", "连接成员聊天室超时"}}));
  EXPECT_EQ(await("channelStatus", {"fans"}).value["detail"].asString(), "连接成员聊天室超时");
  oldLink->send(imtest::messagePush(imtest::chatMessage("a1", "still A")));
  ASSERT_TRUE(host.waitForEvents(kChannelMessageEvent));
  EXPECT_EQ(host.eventsNamed(kChannelMessageEvent)[0].body["roomId"].asString(), kRoomId);
}

TEST_F(ChatroomModuleTest, ARefusedRoomFailsTheSwitchAndKeepsTheOldLink) {
  connectMember("fans");
  auto oldLink = service.waitForEntered(0);
  service.script().updateRoom(kRoomB, [](ChatroomScript& script) { script.handshake.result = 403; });
  host.clearEvents();
  // A refusal ends the switch with E_SWITCH and the server's code, without waiting for the
  // time-out that the silent room above runs into.
  expectRejected(await("switchChannelRoom", member("fans", kRoomB)), "E_SWITCH", "聊天室握手失败：403");
  ASSERT_EQ(host.eventsNamed(kChannelStatusEvent).size(), 1u);
  EXPECT_EQ(host.eventsNamed(kChannelStatusEvent)[0].body,
            Value(Dictionary{
                {"channelKey", "fans"}, {"roomId", kRoomId}, {"state", "error"}, {"detail", "聊天室握手失败：403"}}));
  oldLink->send(imtest::messagePush(imtest::chatMessage("a1", "still A")));
  ASSERT_TRUE(host.waitForEvents(kChannelMessageEvent));
}

TEST_F(ChatroomModuleTest, DisconnectDuringASwitchCancelsBothPromisesAndTheTimer) {
  // No room answers the enter request, so both the connect and the switch stay open until the
  // channel is disconnected.
  service.script().update([](ChatroomScript& script) { script.enter.send = false; });
  auto connecting = call("connectChannel", member("fans"));
  ASSERT_TRUE(waitForState("connecting", kChannelStatusEvent));
  auto switching = call("switchChannelRoom", member("fans", kRoomB));
  ASSERT_TRUE(service.links().waitForConnections(2, kWait));
  // Lets reports still on their way arrive before the list is cleared, so that the count of one
  // below covers the disconnect alone.
  host.settle();
  host.clearEvents();
  call("disconnectChannel", {"fans"});
  expectRejected(outcomeOf(connecting), "E_CANCELLED", "已断开");
  expectRejected(outcomeOf(switching), "E_CANCELLED", "已断开");
  runMainFor(scaled(Millis(20000)));  // past the switch time-out
  ASSERT_EQ(host.eventsNamed(kChannelStatusEvent).size(), 1u);
  EXPECT_EQ(host.eventsNamed(kChannelStatusEvent)[0].body,
            Value(Dictionary{{"channelKey", "fans"}, {"roomId", ""}, {"state", "disconnected"}, {"detail", ""}}));
  EXPECT_TRUE(service.links().connection(0)->waitForPeerClose(kWait));
  EXPECT_TRUE(service.links().connection(1)->waitForPeerClose(kWait));
}

TEST_F(ChatroomModuleTest, ConnectingDuringASwitchCancelsItWithoutADisconnectedEvent) {
  connectMember("fans");
  service.script().updateRoom(kRoomB, [](ChatroomScript& script) { script.handshake.send = false; });
  auto switching = call("switchChannelRoom", member("fans", kRoomB));
  ASSERT_TRUE(service.links().waitForConnections(2, kWait));
  host.clearEvents();
  // Connecting to a third room replaces both the current client and the pending one. The switch
  // promise is cancelled, but listeners see just the new "connecting" and "connected".
  ASSERT_TRUE(await("connectChannel", member("fans", "20240603")).resolved);
  expectRejected(outcomeOf(switching), "E_CANCELLED", "已断开");
  // Runs past the switch time-out: a timer that survived the cancellation would add an "error" to
  // the list.
  runMainFor(scaled(Millis(20000)));
  EXPECT_EQ(states(kChannelStatusEvent), (std::vector<std::string>{"connecting", "connected"}));
}

TEST_F(ChatroomModuleTest, APromotedSwitchSettlesTheConnectPromiseItLeftBehind) {
  service.script().update([](ChatroomScript& script) { script.enter.send = false; });
  // Only the second room answers the enter request. The first connect therefore can't succeed
  // through its own room and depends on the switch to settle it.
  service.script().updateRoom(kRoomB, [](ChatroomScript& script) { script.enter.send = true; });
  auto connecting = call("connectChannel", member("fans"));
  ASSERT_TRUE(service.links().waitForConnections(1, kWait));
  ASSERT_TRUE(await("switchChannelRoom", member("fans", kRoomB)).resolved);
  auto outcome = outcomeOf(connecting);
  // The promise asked for a connected channel, and the channel is connected now, though in another
  // room. It resolves with true instead of being cancelled along with the client it belonged to.
  EXPECT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
  EXPECT_EQ(outcome.value, Value(true));
  EXPECT_TRUE(service.links().connection(0)->waitForPeerClose(kWait));
}

}  // namespace
}  // namespace vesk::im
