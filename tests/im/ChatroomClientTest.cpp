// The chatroom client against the loopback chatroom service: what it puts on
// the wire, its lifecycle (start, stop, restart, generations), the reconnect
// back-off and a stress run of concurrent sends, pushes and a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "ChatroomTestSupport.h"
#include "im/NimError.h"

namespace vesk::im {
namespace {

using namespace chatroomtest;
namespace P = NimProtocol;
using imtest::ChatroomScript;
using imtest::Map;
using imtest::RecordedFrame;
namespace room = imtest::chatroom;

// The initialiser runs before main, so the environment is registered before any test starts. The
// variable exists just to make that call happen.
static auto* const kKeyEnvironment = imtest::registerTestKeyEnvironment();

// Records what a client reports; touched on the main thread only.
class Recorder : public NimChatroomClientListener {
 public:
  // The time is when the callback ran on the main thread, not when the client's worker saw the
  // event. A missing detail is stored as an empty string, so the two look alike here.
  struct Status {
    std::string state;
    std::string detail;
    Clock::time_point at;
  };
  struct SendResult {
    std::string idClient;
    bool ok;
    std::string detail;
  };

  void onChatroomStatus(NimChatroomClient&, const std::string& state,
                        const std::optional<std::string>& detail) override {
    statuses.push_back({state, detail.value_or(""), Clock::now()});
  }
  void onChatroomMessage(NimChatroomClient&, const NimChatroomMessageView& message) override {
    messages.push_back(message.message());
  }
  void onChatroomOnlineCount(NimChatroomClient&, std::int64_t count) override { counts.push_back(count); }
  void onChatroomSendResult(NimChatroomClient&, const std::string& idClient, bool ok,
                            const std::optional<std::string>& detail) override {
    sendResults.push_back({idClient, ok, detail.value_or("")});
  }

  std::vector<std::string> states() const {
    std::vector<std::string> names;
    for (const Status& status : statuses) names.push_back(status.state);
    return names;
  }
  // Counts from the recorder's creation and is never reset, so waiting for "connected" twice means
  // the second in total, not two more from now.
  std::size_t count(const std::string& state) const {
    return static_cast<std::size_t>(
        std::count_if(statuses.begin(), statuses.end(), [&](const Status& status) { return status.state == state; }));
  }
  // Returns at once when the state has already been reported often enough. It does not ask that
  // the state is still the latest one.
  bool waitFor(const std::string& state, std::size_t times = 1, Millis timeout = kWait) const {
    return waitOnMain([&] { return count(state) >= times; }, timeout);
  }

  // Entries are only appended, in the order reported, and the tests rely on fixed positions: at(0)
  // is the first "connecting".
  std::vector<Status> statuses;
  std::vector<NimChatroomMessage> messages;
  std::vector<std::int64_t> counts;
  std::vector<SendResult> sendResults;
};

class ChatroomClientTest : public ChatroomServiceTest {
 protected:
  // The location URL points at the loopback service, whose reply names the address to dial. The
  // fixture's recorder is the listener, so clients made one after the other in a test share one
  // history.
  std::shared_ptr<NimChatroomClient> makeClient(bool autoReconnect, bool pollOnlineCount = false,
                                                std::string account = kAccount) {
    return NimChatroomClient::make({
        .appKey = kAppKey,
        .account = std::move(account),
        .token = kToken,
        .roomId = kRoomId,
        .listener = recorder,
        .lbsUrl = service.baseUrl() + imtest::kChatroomLbsPath,
        .autoReconnect = autoReconnect,
        .pollOnlineCount = pollOnlineCount,
    });
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// Secrets are compared without ever being printed.
void expectSecret(const std::string& actual, const std::string& expected, const char* what) {
  // EXPECT_EQ would print both strings on failure; comparing first hands the macro nothing but a
  // bool.
  EXPECT_TRUE(actual == expected) << what << " differs (not shown)";
}

// ---------------------------------------------------------------------------
// The wire

TEST_F(ChatroomClientTest, EntersWithTheHandshakeAndOneEncryptedCopyOfTheEnterRequest) {
  service.script().update([](ChatroomScript& script) {
    script.handshake.copies = 2;  // a repeated 200 must not send the enter request again
    script.enter.copies = 2;      // nor post "connected" twice
  });
  auto client = makeClient(false);
  client->start();
  ASSERT_TRUE(recorder->waitFor("connected"));
  auto link = service.waitForEntered(0);
  ASSERT_TRUE(link);
  // Keeps the main thread going after the entry, so that a second enter request or a second
  // "connected" has time to appear before the counts are checked.
  runMainFor(scaled(Millis(3000)));

  const std::string target = service.http().requests().at(0).target;
  expectSecret(
      target,
      std::string("/lbs/chat.jsp?k=") + kAppKey + "&id=" + kAccount + "&rid=" + kRoomId + "&v=92110&tp=1&dt=0&nt=2",
      "location query");

  const auto handshake = link->handshake();
  ASSERT_TRUE(handshake && handshake->ok()) << (handshake ? handshake->problem : "no handshake");
  ASSERT_TRUE(handshake->inner);
  EXPECT_EQ(handshake->inner->serviceId, room::kRoomService);
  EXPECT_EQ(handshake->inner->commandId, room::kEnter);
  const auto maps = imtest::decodeList(handshake->inner->body);
  // The enter request's body is a list of two maps, first the room's fields, then the client's.
  ASSERT_TRUE(maps && maps->size() == 2);
  Map roomMap = (*maps)[0];
  Map clientMap = (*maps)[1];
  expectSecret(roomMap[1], kAppKey, "room map app key");
  expectSecret(clientMap[18], kAppKey, "client map app key");
  expectSecret(clientMap[1000], kToken, "token");
  // The secret fields have been checked above and are removed here, so a failing comparison of the
  // whole maps cannot print them.
  roomMap.erase(1);
  clientMap.erase(18);
  clientMap.erase(1000);
  const std::string deviceId = roomMap[3];
  // The device id differs from run to run, so its length is checked, the 36 characters of a UUID
  // in text form, and then that both maps carry the same value.
  EXPECT_EQ(deviceId.size(), 36u);
  EXPECT_EQ(roomMap, (Map{{2, kAccount}, {3, deviceId}, {5, kRoomId}, {8, "1"}}));
  EXPECT_EQ(clientMap,
            (Map{{3, "1"}, {4, "8.0.0"}, {6, "92110"}, {9, "1"}, {13, deviceId}, {19, kAccount}, {25, kPartnerAppId}}));

  const auto copies = link->frames(room::kRoomService, room::kEnter);
  ASSERT_EQ(copies.size(), 1u);
  // Equality of the raw bytes includes the serial, so the request sent after the handshake is the
  // embedded one again, not a newly built one.
  EXPECT_TRUE(copies[0].raw == handshake->innerFrame) << "the RC4 copy differs from the embedded request";
  EXPECT_EQ(recorder->states(), (std::vector<std::string>{"connecting", "connected"}));
  client->stop();
}

// The account contains "&rid=1", which would add a second rid to the query if it were pasted in as
// it is. It must arrive percent-encoded in the URL, yet unchanged in the enter request, which is
// not a URL.
TEST_F(ChatroomClientTest, QueryValuesCannotChangeTheQuery) {
  auto client = makeClient(false, false, "fan&rid=1");
  client->start();
  ASSERT_TRUE(recorder->waitFor("connected"));
  const std::string target = service.http().requests().at(0).target;
  EXPECT_NE(target.find("&id=fan%26rid%3D1&rid=20240601&"), std::string::npos) << target;
  EXPECT_EQ(imtest::decodeList(service.waitForEntered(0)->handshake()->inner->body)->at(0).at(2), "fan&rid=1");
  client->stop();
}

TEST_F(ChatroomClientTest, HeartbeatsFromTheHandshakeOnAndPollsOnlyOnceEntered) {
  // The entry reply comes after the first heartbeat, within the entry's deadline.
  const Millis heartbeat = scaled(Millis(15000));
  // The entry reply comes at 18 s and the first heartbeat is due at 15 s, so one beat falls before
  // the entry. Scaling both alike keeps that order.
  service.script().update([&](ChatroomScript& script) { script.enter.delivery.delay = scaled(Millis(18000)); });
  auto client = makeClient(false, true);
  client->start();
  ASSERT_TRUE(recorder->waitFor("connected"));
  const Clock::time_point connectedAt = recorder->statuses.back().at;
  auto link = service.links().connection(0);
  // Three beats give two gaps to measure.
  ASSERT_TRUE(waitOnMain([&] { return link->frames(room::kLinkService, room::kHeartbeat).size() >= 3; }));
  const auto beats = link->frames(room::kLinkService, room::kHeartbeat);
  EXPECT_LT(beats[0].arrival, connectedAt) << "no heartbeat before entering";
  const auto polls = link->frames(room::kRoomService, room::kRoomInfo);
  ASSERT_FALSE(polls.empty());
  // The first beat precedes the entry, so a poll seen before that beat would have been sent before
  // entering.
  EXPECT_GT(polls[0].arrival, beats[0].arrival) << "polled before entering";
  // A tenth is allowed for uneven timing: without scaling, beats must lie at least 13.5 s apart.
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_GE(beats[i].arrival - beats[i - 1].arrival, heartbeat * 9 / 10);
  client->stop();
}

TEST_F(ChatroomClientTest, PollsTheOnlineCountRightAfterEntryAndThenEveryTenSeconds) {
  auto client = makeClient(false, true);
  client->start();
  ASSERT_TRUE(recorder->waitFor("connected"));
  const Clock::time_point connectedAt = recorder->statuses.back().at;
  auto link = service.waitForEntered(0);
  // Waits for the replies and for the recorded requests, since a count reaching the listener and a
  // frame entering the service's record happen on different sides.
  ASSERT_TRUE(waitOnMain([&] {
    return recorder->counts.size() >= 3 && link->frames(room::kRoomService, room::kRoomInfo).size() >= 3;
  }));
  const auto polls = link->frames(room::kRoomService, room::kRoomInfo);
  ASSERT_GE(polls.size(), 3u);
  // The 1 s allowance shrinks with the time scale, while the added 100 ms does not, as it covers
  // thread scheduling.
  EXPECT_LE(polls[0].arrival - connectedAt, scaled(Millis(1000)) + Millis(100)) << "first poll came late";
  for (std::size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i].arrival - polls[i - 1].arrival, scaled(Millis(10000)) * 9 / 10);
  }
  EXPECT_EQ(recorder->counts[0], 1234);
  client->stop();
}

// Of five pushes two are acknowledged, u1 and u5. Field 38 set to "true" or " 1" does not ask for
// it, and a message that asks but has an empty uuid gets no acknowledgement either. All five still
// reach the listener.
TEST_F(ChatroomClientTest, AcknowledgesExactlyTheMessagesThatAskWithAUuid) {
  auto client = makeClient(false);
  client->start();
  ASSERT_TRUE(recorder->waitFor("connected"));
  auto link = service.waitForEntered(0);
  Map asksTrue = imtest::chatMessage("u2", "b");
  asksTrue[38] = "true";
  Map asksBlank = imtest::chatMessage("u3", "c");
  asksBlank[38] = " 1";
  for (const Map& message : {imtest::chatMessage("u1", "a", true), asksTrue, asksBlank,
                             imtest::chatMessage("", "d", true), imtest::chatMessage("u5", "e", true)}) {
    link->send(imtest::messagePush(message));
  }
  ASSERT_TRUE(waitOnMain([&] { return link->frames(room::kRoomService, room::kAck).size() >= 2; }));
  // The wait above ends at two acknowledgements; this extra time lets a wrong third one arrive
  // before they are counted.
  runMainFor(scaled(Millis(2000)));
  const auto acks = link->frames(room::kRoomService, room::kAck);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].map(), (Map{{1, "u1"}, {2, kRoomId}}));
  EXPECT_EQ(acks[1].map(), (Map{{1, "u5"}, {2, kRoomId}}));
  EXPECT_EQ(recorder->messages.size(), 5u);
  client->stop();
}

TEST_F(ChatroomClientTest, SendsTheTrimmedLineAndRefusesBadLines) {
  auto client = makeClient(false);
  EXPECT_THROW(client->sendText("hello", ""), NimException) << "sent before connecting";
  client->start();
  ASSERT_TRUE(recorder->waitFor("connected"));
  auto link = service.waitForEntered(0);

  const std::string first = client->sendText("  hello\n", "");
  // Exactly 100 characters is the longest line accepted; 101 is refused below. The extension text
  // has to go out as given, while the empty one of the first line becomes "{}".
  const std::string second = client->sendText(std::string(100, 'x'), R"({"k":1})");
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);
  ASSERT_TRUE(waitOnMain([&] {
    return recorder->sendResults.size() >= 2 && link->frames(room::kRoomService, room::kSend).size() >= 2;
  }));
  const auto sends = link->frames(room::kRoomService, room::kSend);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_NE(sends[0].frame.serial, sends[1].frame.serial);
  Map sent = *sends[0].map();
  // The send time cannot be known beforehand, so it is checked to within 10 s of now and then
  // erased, which leaves a map that can be compared whole.
  const std::int64_t sentAt = std::stoll(sent[20]);
  EXPECT_NEAR(static_cast<double>(sentAt),
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              10000.0);
  sent.erase(20);
  // The text goes out twice, under 3 and under 13, trimmed in both places.
  EXPECT_EQ(sent, (Map{{1, first},
                       {2, "0"},
                       {3, "hello"},
                       {4, "{}"},
                       {5, "0"},
                       {13, "hello"},
                       {21, kAccount},
                       {22, kRoomId},
                       {23, "3"}}));
  EXPECT_EQ(sends[1].map()->at(4), R"({"k":1})");

  struct Refused {
    std::string text;
    std::int64_t code;
    const char* description;
  };
  const Refused refused[] = {
      {" \n\t　", -1, "弹幕内容不能为空"},
      {std::string(101, 'x'), -2, "弹幕最多 100 个字符"},
  };
  std::string emoji;
  // 101 emoji are over the limit by any count: 101 code points, 202 UTF-16 units or 404 bytes.
  for (int i = 0; i < 101; ++i) emoji += "😀";
  // The byte FF is not valid UTF-8 but counts as one character, so 1 + 100 = 101 is refused for
  // its length and not for its encoding.
  const Refused illFormed{"\xFF" + std::string(100, 'x'), -2, "弹幕最多 100 个字符"};
  for (const Refused& r : {refused[0], refused[1], Refused{emoji, -2, "弹幕最多 100 个字符"}, illFormed}) {
    // A refused line is reported by the exception, on the calling thread, with no wait for the
    // main queue.
    try {
      client->sendText(r.text, "");
      ADD_FAILURE() << "accepted " << r.text.size() << " bytes";
    } catch (const NimException& failure) {
      EXPECT_EQ(failure.error(), (NimError{"NimChatroom", r.code, r.description}));
    }
  }
  client->stop();
  try {
    // The main queue has not run since the stop, so the refusal shows that stopping takes effect
    // before the call returns.
    client->sendText("hello", "");
    ADD_FAILURE() << "sent after stop";
  } catch (const NimException& failure) {
    EXPECT_EQ(failure.error(), (NimError{"NimChatroom", -3, "聊天室尚未连接"}));
  }
}

TEST_F(ChatroomClientTest, AsksHistoryWithAClampedLimitAndAnAnchorOfNowByDefault) {
  auto client = makeClient(false);
  client->start();
  ASSERT_TRUE(recorder->waitFor("connected"));
  auto link = service.waitForEntered(0);
  struct Case {
    std::int64_t limit, anchor;
    std::uint32_t sentLimit;
  };
  // Limits are clamped to 1 through 100: 0 becomes 1, 500 becomes 100 and 20 stays. An anchor of 0
  // or below is replaced by the current time.
  const Case cases[] = {{0, 0, 1}, {500, -5, 100}, {20, 1700000000000, 20}};
  int answered = 0;
  for (const Case& c : cases) {
    // A failure adds 100, so the total can be 3 only if all three requests succeeded. A failure
    // also ends the wait below at once instead of letting it time out.
    client->fetchHistory(c.limit, c.anchor, [&](bool ok, auto, auto) { answered += ok ? 1 : 100; });
  }
  // The service records a frame once it has answered it.
  ASSERT_TRUE(waitOnMain(
      [&] { return answered >= 3 && link->frames(room::kRoomService, room::kHistory).size() >= 3; }));
  EXPECT_EQ(answered, 3);
  const auto asked = link->frames(room::kRoomService, room::kHistory);
  ASSERT_EQ(asked.size(), 3u);
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const imtest::Bytes& body = asked[i].frame.body;
    // 8 bytes of anchor, 4 of limit and one last byte that must be 0.
    ASSERT_EQ(body.size(), 13u);
    std::int64_t anchor = 0;
    std::uint32_t limit = 0;
    // The numbers are little-endian, so the loops run from the highest byte down. A limit of 100
    // is the bytes 64 00 00 00 in hex, and shifting from the last one gives back 100.
    for (int b = 7; b >= 0; --b) anchor = (anchor << 8) | body[b];
    for (int b = 11; b >= 8; --b) limit = (limit << 8) | body[b];
    EXPECT_EQ(limit, cases[i].sentLimit);
    EXPECT_EQ(body[12], 0);
    if (cases[i].anchor > 0) {
      EXPECT_EQ(anchor, cases[i].anchor);
    } else {
      EXPECT_NEAR(static_cast<double>(anchor), static_cast<double>(now), 10000.0);
    }
  }
  client->stop();
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST_F(ChatroomClientTest, StopAndStartBeginANewGenerationAndTheOldOneStaysSilent) {
  // The first attempt is still in its location query when the client stops.
  const Millis queryDelay = scaled(Millis(60000));
  // A queued reply serves one request, so the delay hits the first generation's query and the
  // second one gets the usual answer.
  service.http().queueReply(imtest::kChatroomLbsPath, imtest::HttpReply::ok(service.locationReply()).after(queryDelay));
  auto client = makeClient(true);
  client->start();
  client->start();  // running: nothing more
  ASSERT_TRUE(recorder->waitFor("connecting"));
  // The stop must meet a query already under way; without this wait it could come before the
  // request was sent.
  ASSERT_TRUE(service.http().waitForRequests(1, kWait));
  client->stop();
  client->start();
  ASSERT_TRUE(recorder->waitFor("connected"));
  runMainFor(scaled(Millis(2000)));
  EXPECT_EQ(recorder->states(), (std::vector<std::string>{"connecting", "disconnected", "connecting", "connected"}));
  // The stop ends the old attempt's query at once: the new generation does
  // not wait for it on the serial worker queue, and the old one never dials.
  const auto query = service.http().requests().at(0).receivedAt;
  // Position 2 is the second "connecting". Had the new generation waited for the old query, it
  // would have come after the full delay, so half of it tells the two cases apart.
  EXPECT_LT(recorder->statuses.at(2).at - query, queryDelay / 2);
  EXPECT_EQ(service.http().requests().size(), 2u);
  ASSERT_TRUE(service.links().waitForConnections(1, kWait));
  EXPECT_TRUE(service.links().connection(0)->waitForHandshake(kWait));
  // With two queries made but a single connection, the stopped generation never got as far as
  // dialling.
  EXPECT_EQ(service.links().connectionCount(), 1u);
  client->stop();
}

TEST_F(ChatroomClientTest, ALoopThatEndedWithoutReconnectCanBeStartedAgain) {
  // A location reply without a link list fails the first attempt. With reconnecting off the loop
  // then ends by itself, and start must work again with no stop in between.
  service.http().queueReply(imtest::kChatroomLbsPath, imtest::HttpReply::ok("{}"));
  auto client = makeClient(false);
  client->start();
  ASSERT_TRUE(recorder->waitFor("disconnected"));
  EXPECT_EQ(recorder->statuses.at(1).detail, "云信没有返回有效的聊天室地址");
  client->start();
  ASSERT_TRUE(recorder->waitFor("connected"));
  EXPECT_EQ(recorder->states(),
            (std::vector<std::string>{"connecting", "error", "disconnected", "connecting", "connected"}));
  client->stop();
}

TEST_F(ChatroomClientTest, StopFailsOutstandingWorkAndReportsDisconnected) {
  // The service withholds both replies, so a send and a history request are still open when the
  // stop comes.
  service.script().update([](ChatroomScript& script) {
    script.send.send = false;
    script.history.send = false;
  });
  auto client = makeClient(false);
  client->start();
  ASSERT_TRUE(recorder->waitFor("connected"));
  const std::string id = client->sendText("hello", "");
  std::optional<std::string> historyError;
  client->fetchHistory(10, 0, [&](bool, auto, std::optional<std::string> error) { historyError = error; });
  // Makes sure the history request is on the wire, so the stop fails a request that waits for its
  // answer and not one still to be written.
  ASSERT_TRUE(service.waitForEntered(0)->waitForFrame(room::kRoomService, room::kHistory, kWait));
  client->stop();
  ASSERT_TRUE(recorder->waitFor("disconnected"));
  // The open send must be reported once, not left without a result and not reported again by the
  // disconnect.
  ASSERT_EQ(recorder->sendResults.size(), 1u);
  EXPECT_EQ(recorder->sendResults[0].idClient, id);
  EXPECT_FALSE(recorder->sendResults[0].ok);
  EXPECT_EQ(recorder->sendResults[0].detail, "聊天室已断开");
  EXPECT_EQ(historyError, "聊天室已断开");
  EXPECT_TRUE(service.links().connection(0)->waitForPeerClose(kWait));
}

// ---------------------------------------------------------------------------
// Back-off

// Gaps between each "reconnecting" and the "connecting" that follows it.
std::vector<Millis> retryGaps(const Recorder& recorder) {
  std::vector<Millis> gaps;
  const auto& statuses = recorder.statuses;
  // Only neighbouring statuses form a gap, so a "reconnecting" that a stop cuts short is left out.
  // Writing i + 1 < size keeps an empty list from wrapping around.
  for (std::size_t i = 0; i + 1 < statuses.size(); ++i) {
    if (statuses[i].state == "reconnecting" && statuses[i + 1].state == "connecting") {
      gaps.push_back(std::chrono::duration_cast<Millis>(statuses[i + 1].at - statuses[i].at));
    }
  }
  return gaps;
}

// `failures` attempts are refused, the next one enters, then the link drops.
void runBackoff(imtest::ChatroomService& service, Recorder& recorder, NimChatroomClient& client, int failures) {
  const std::string refused = R"({"link":["127.0.0.1:)" + std::to_string(imtest::refusingPort()) + R"("]})";
  // Queued replies are used up first and name a port that refuses connections. After them the
  // service's usual reply names its real address, so the next attempt enters.
  for (int i = 0; i < failures; ++i)
    service.http().queueReply(imtest::kChatroomLbsPath, imtest::HttpReply::ok(refused));
  client.start();
  // The time covers the sum of the waits. Seven failures wait 1 + 2 + 4 + 8 + 16 + 30 + 30 = 91 s,
  // which is 9.1 s at a scale of 0.1.
  ASSERT_TRUE(recorder.waitFor("connected", 1, Millis(120000)));
  // The service closes the link itself, which sends the client into one more wait, the one that
  // shows whether the back-off started over.
  service.waitForEntered(0)->finish();
  ASSERT_TRUE(recorder.waitFor("connected", 2));
}

// The statuses are stamped when the main queue runs them, which may be a
// little late for either end of a wait.
void expectGaps(const std::vector<Millis>& gaps, const std::vector<int>& seconds, double scale, Millis slack) {
  // An ASSERT because the loop below indexes both lists by the same position.
  ASSERT_EQ(gaps.size(), seconds.size());
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const Millis expected = scaled(Millis(seconds[i] * 1000), scale);
    EXPECT_GE(gaps[i], expected - Millis(150)) << "wait " << i;
    EXPECT_LE(gaps[i], expected + slack) << "wait " << i;
  }
}

TEST_F(ChatroomClientTest, BackoffDoublesToThirtySecondsAndStartsOverAfterAnEntry) {
  constexpr double kScale = 0.1;
  useTimeScale(kScale);
  auto client = makeClient(true);
  runBackoff(service, *recorder, *client, 7);
  // The sixth wait would double to 32 and is capped at 30. The last 1 is the wait after the link
  // drops: the entry has reset the back-off.
  expectGaps(retryGaps(*recorder), {1, 2, 4, 8, 16, 30, 30, 1}, kScale, Millis(75));
  const auto accepts = service.links().acceptTimes();
  ASSERT_EQ(accepts.size(), 2u);
  // At this scale a 1 s wait lasts 100 ms, less than the 150 ms expectGaps allows downwards. The
  // service's own accept times give the lower bound instead: entry and re-entry lie at least 95 ms
  // apart.
  EXPECT_GE(accepts[1] - accepts[0], scaled(Millis(1000), kScale) - Millis(5));
  client->stop();
}

TEST_F(ChatroomClientTest, BackoffAtRealTime) {
  useTimeScale(1);
  auto client = makeClient(true);
  runBackoff(service, *recorder, *client, 2);
  // Two refused attempts wait 1 s and 2 s, and the drop after the entry waits 1 s again.
  expectGaps(retryGaps(*recorder), {1, 2, 1}, 1, Millis(250));
  client->stop();
}

TEST_F(ChatroomClientTest, StopDuringTheBackoffEndsTheLoopWithin200Milliseconds) {
  useTimeScale(1);
  // A standing reply, not a queued one: however often the client asked, it would be sent to the
  // refusing port.
  service.http().setReply(
      imtest::kChatroomLbsPath,
      imtest::HttpReply::ok(R"({"link":["127.0.0.1:)" + std::to_string(imtest::refusingPort()) + R"("]})"));
  auto client = makeClient(true);
  client->start();
  ASSERT_TRUE(recorder->waitFor("reconnecting"));
  // Puts the stop about 100 ms into the 1 s wait, well away from both ends.
  runMainFor(Millis(100));
  const auto stoppedAt = Clock::now();
  client->stop();
  // This loop sleeps without running the main queue, so the worker has to end without help from
  // the main thread. The 1 s bound keeps the test from hanging when it does not.
  while (NimChatroomClient::workersRunning() > 0 && Clock::now() - stoppedAt < Millis(1000)) {
    std::this_thread::sleep_for(Millis(1));
  }
  EXPECT_LE(Clock::now() - stoppedAt, Millis(200));
  runMainFor(Millis(1200));  // past the 1 s wait: nothing follows
  // "reconnecting" is followed straight by "disconnected"; another "connecting" would mean that
  // the wait ran out after the stop.
  EXPECT_EQ(recorder->states(), (std::vector<std::string>{"connecting", "error", "reconnecting", "disconnected"}));
  EXPECT_EQ(service.http().requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// Peers that accept and then stop answering, and stops in every blocking wait

std::string locationOf(const std::string& host, int port) {
  return R"({"link":[")" + host + ":" + std::to_string(port) + R"("]})";
}

// How long the client's worker loop outlives a stop.
Millis workerLifeAfter(NimChatroomClient& client) {
  // The worker count belongs to the class, not to this client, so no other client may be running.
  // After 5 s the loop gives up and returns that time, far over the limit the caller sets.
  const auto stoppedAt = Clock::now();
  client.stop();
  while (NimChatroomClient::workersRunning() > 0 && Clock::now() - stoppedAt < Millis(5000)) {
    std::this_thread::sleep_for(Millis(1));
  }
  return std::chrono::duration_cast<Millis>(Clock::now() - stoppedAt);
}

// One blocking phase, used in a fixed order: arrange before the client starts, then reached, which
// returns once the client has got that far.
struct SilentPeer {
  const char* name;
  // Makes the service silent in one phase; answers the detail of the failure.
  std::function<std::string(imtest::ChatroomService&, const imtest::BacklogFullListener&)> arrange;
  // Waits until the client is blocked in that phase.
  std::function<bool(imtest::ChatroomService&)> reached;
};

// Shared by the two tests below. One checks the failure's detail and the retry; the other ignores
// the detail and stops the client inside the phase.
const SilentPeer kSilentPeers[] = {
    {"no handshake reply",
     [](imtest::ChatroomService& service, const auto&) {
       // The connection is accepted and the handshake received, but no answer follows, so the
       // client's own deadline has to end the attempt.
       service.script().update([](ChatroomScript& script) { script.handshake.send = false; });
       return std::string("聊天室握手超时");
     },
     [](imtest::ChatroomService& service) {
       // A handshake that has arrived means that the client has written it and has nothing left
       // but to wait for the reply.
       return service.links().waitForConnections(1, kWait) && service.links().connection(0)->waitForHandshake(kWait);
     }},
    {"no entry reply",
     [](imtest::ChatroomService& service, const auto&) {
       service.script().update([](ChatroomScript& script) { script.enter.send = false; });
       return std::string("进入直播聊天室超时");
     },
     [](imtest::ChatroomService& service) {
       return service.links().waitForConnections(1, kWait) &&
              service.links().connection(0)->waitForFrame(room::kRoomService, room::kEnter, kWait);
     }},
    {"dropped SYNs",
     [](imtest::ChatroomService& service, const imtest::BacklogFullListener& silent) {
       // The location reply sends the client to a listener whose backlog is full, so the
       // connection is neither accepted nor refused and the connect has to time out.
       service.http().setReply(imtest::kChatroomLbsPath, imtest::HttpReply::ok(locationOf("127.0.0.1", silent.port())));
       return "TCP 连接失败 (127.0.0.1:" + std::to_string(silent.port()) + ", errno=" + std::to_string(ETIMEDOUT) + ")";
     },
     [](imtest::ChatroomService& service) {
       // Connecting follows the location reply at once.
       return service.http().waitForRepliesCompleted(1, kWait);
     }},
};

TEST_F(ChatroomClientTest, EachSilentPhaseFailsTheAttemptWhichIsRetriedAfterTheBackoff) {
  imtest::BacklogFullListener silent;
  for (const SilentPeer& peer : kSilentPeers) {
    SCOPED_TRACE(peer.name);
    // A service of its own for each phase, so the silence arranged for one does not carry over to
    // the next.
    imtest::ChatroomService fresh;
    settings::override("lbs_base_url", fresh.baseUrl());
    const std::string detail = peer.arrange(fresh, silent);
    // A new recorder restarts the positions at 0; the checks below read the first error at 1.
    recorder = std::make_shared<Recorder>();
    auto client = NimChatroomClient::make({.appKey = kAppKey, .account = kAccount, .token = kToken, .roomId = kRoomId,
                                           .listener = recorder, .lbsUrl = fresh.baseUrl() + imtest::kChatroomLbsPath,
                                           .autoReconnect = true});
    client->start();
    ASSERT_TRUE(recorder->waitFor("error", 2));
    std::vector<std::string> states = recorder->states();
    // The client keeps retrying, so more statuses may have come in by now. The second "error" is
    // the fifth status, and the comparison stops there.
    states.resize(5);
    EXPECT_EQ(states, (std::vector<std::string>{"connecting", "error", "reconnecting", "connecting", "error"}));
    EXPECT_EQ(recorder->statuses.at(1).detail, detail);
    EXPECT_GE(retryGaps(*recorder).at(0), scaled(Millis(1000)) - Millis(25)) << "retried without the back-off";
    client->stop();
  }
}

TEST_F(ChatroomClientTest, AStopInAnyBlockingWaitEndsTheWorkerWithin200Milliseconds) {
  imtest::BacklogFullListener silent;
  imtest::HttpServer resolvers;
  resolvers.setReply("/resolve", imtest::HttpReply::silent());
  // Works on a copy, so the two waits added here do not reach the shared table. They are kept
  // apart because they give no failure detail to compare.
  std::vector<SilentPeer> waits(std::begin(kSilentPeers), std::end(kSilentPeers));
  waits.push_back({"silent location service",
                   [](imtest::ChatroomService& room, const auto&) {
                     room.http().setReply(imtest::kChatroomLbsPath, imtest::HttpReply::silent());
                     return std::string();
                   },
                   [](imtest::ChatroomService& room) { return room.http().waitForRequests(1, kWait); }});
  waits.push_back({"silent DNS-over-HTTPS resolver",
                   [&](imtest::ChatroomService& room, const auto&) {
                     // The system resolver's loopback answer is not dialled; the resolvers are asked.
                     room.http().setReply(imtest::kChatroomLbsPath,
                                             imtest::HttpReply::ok(locationOf("localhost", room.links().port())));
                     return std::string();
                   },
                   [&](imtest::ChatroomService&) { return resolvers.waitForRequests(1, kWait); }});
  settings::override("doh_resolver1_url", resolvers.baseUrl());
  settings::override("doh_resolver2_url", resolvers.baseUrl());
  for (const SilentPeer& wait : waits) {
    SCOPED_TRACE(wait.name);
    imtest::ChatroomService fresh;
    settings::override("lbs_base_url", fresh.baseUrl());
    wait.arrange(fresh, silent);
    auto client = NimChatroomClient::make({.appKey = kAppKey, .account = kAccount, .token = kToken, .roomId = kRoomId,
                                           .listener = recorder, .lbsUrl = fresh.baseUrl() + imtest::kChatroomLbsPath,
                                           .autoReconnect = true});
    client->start();
    ASSERT_TRUE(wait.reached(fresh));
    // The service may see the client's bytes slightly before the client enters its blocking call;
    // this short pause lets it get there.
    runMainFor(Millis(20));
    EXPECT_LE(workerLifeAfter(*client), Millis(200));
    // The worker can be gone while an HTTP transfer it began still winds down, so transfers are
    // counted separately and must reach zero too.
    EXPECT_TRUE(waitOnMain([] { return NimProtocol::syncHttpGetTransfersRunning() == 0; })) << "a transfer lives on";
  }
  settings::clearOverride("doh_resolver1_url");
  settings::clearOverride("doh_resolver2_url");
}

TEST_F(ChatroomClientTest, ASendThatCannotBeWrittenInTimeEndsTheLinkAsAWriteFailure) {
  auto client = makeClient(true);
  client->start();
  ASSERT_TRUE(recorder->waitFor("connected"));
  auto link = service.waitForEntered(0);
  // With the service no longer reading, the socket buffers fill up until a write has to wait and
  // its deadline passes.
  link->stopReading();
  const NimError timedOut{"NimTcpSocket", ETIMEDOUT, "发送数据失败 (errno=" + std::to_string(ETIMEDOUT) + ")"};
  std::optional<NimError> failure;
  // How many lines fit in the buffers depends on the system, so the loop runs until the first
  // exception. The bound merely keeps it finite.
  for (int i = 0; i < 1000000 && !failure; ++i) {
    try {
      client->sendText("今晚的演出太棒了！今晚的演出太棒了！今晚的演出太棒了！今晚的演出太棒了！", "");
    } catch (const NimException& e) {
      failure = e.error();
    }
  }
  EXPECT_EQ(failure, timedOut);
  ASSERT_TRUE(recorder->waitFor("error"));
  // Position 2 follows "connecting" and "connected". The same failure reaches both the caller, as
  // an exception, and the listener, as the detail of the error.
  EXPECT_EQ(recorder->statuses.at(2).detail, timedOut.description);
  ASSERT_TRUE(recorder->waitFor("connected", 2)) << "no new link after the write failure";
  client->stop();
}

TEST_F(ChatroomClientTest, AWrappedSerialSkipsTheHistoryRequestThatStillWaits) {
  useTimeScale(5);  // nothing expires during the run, however slow
  // The first history request is left unanswered, so it goes on holding its serial while the
  // counter runs through the others.
  service.script().update([](ChatroomScript& script) { script.history.send = false; });
  auto client = makeClient(false);
  client->start();
  ASSERT_TRUE(recorder->waitFor("connected"));
  auto link = service.waitForEntered(0);
  std::optional<std::vector<NimChatroomMessage>> first;
  client->fetchHistory(1, 0, [&](bool ok, std::vector<NimChatroomMessage> messages, std::optional<std::string>) {
    if (ok) first = std::move(messages);
  });
  ASSERT_TRUE(link->waitForFrame(room::kRoomService, room::kHistory, kWait));
  const int waiting = link->frames(room::kRoomService, room::kHistory).at(0).frame.serial;
  service.script().update([](ChatroomScript& script) { script.history.send = true; });
  // Every other serial once, answered, before the counter comes round.
  std::size_t answered = 0;
  // A failed request adds nothing, so the waits below are met by successful replies alone.
  auto fetch = [&] { client->fetchHistory(1, 0, [&](bool ok, auto, auto) { answered += ok ? 1 : 0; }); };
  for (int i = 1; i < P::kMaxSerial; ++i) fetch();
  ASSERT_TRUE(waitOnMain([&] { return answered == static_cast<std::size_t>(P::kMaxSerial - 1); }, kWait * 6));
  // The counter has come round, so this request would take the serial still held by the first one.
  // It has to pass over it and still be answered.
  fetch();  // meets the waiting serial
  ASSERT_TRUE(waitOnMain([&] { return answered == static_cast<std::size_t>(P::kMaxSerial); }));
  const auto requests = link->frames(room::kRoomService, room::kHistory);
  // Starts at 1 because request 0 is the waiting one itself.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    ASSERT_NE(requests[i].frame.serial, waiting) << "a new request took the waiting one's serial";
  }
  // Answers the old serial by hand. The page must reach the first callback, which shows that the
  // later requests left its entry in place.
  link->send(imtest::ServerFrame{room::kRoomService, room::kHistory, waiting, 200, false,
                                 imtest::encodeList({imtest::chatMessage("u-first", "the first page")})});
  ASSERT_TRUE(waitOnMain([&] { return first.has_value(); }));
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().uuid, "u-first");
  client->stop();
}

// ---------------------------------------------------------------------------
// Stress: senders on several threads, server pushes, and a stop at a random
// moment. Every frame the server received must decrypt and decode.

TEST_F(ChatroomClientTest, ConcurrentSendsPushesAndARandomStopKeepTheStreamWhole) {
  // Polling is on so that room info requests mix with the sends, history requests and
  // acknowledgements on one link.
  auto client = makeClient(false, true);
  client->start();
  ASSERT_TRUE(recorder->waitFor("connected"));
  auto link = service.waitForEntered(0);

  std::atomic<bool> stopping{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes t while the threads already
    // run.
    senders.emplace_back([&, t] {
      for (int i = 0; !stopping; ++i) {
        try {
          client->sendText("line " + std::to_string(t) + "-" + std::to_string(i), "");
          // Counts a line once sendText has returned; a call that throws is not counted.
          ++sent;
        } catch (const NimException&) {
          return;  // stopped
        }
      }
    });
  }
  std::thread history([&] {
    while (!stopping) client->fetchHistory(5, 0, [](bool, auto, auto) {});
  });
  std::thread pusher([&] {
    for (int i = 0; !stopping; ++i) {
      // Every third push asks for an acknowledgement, so the client also writes in answer to what
      // it reads. Compressed and plain pushes alternate to use both ways of decoding.
      link->send(imtest::messagePush(imtest::chatMessage("p" + std::to_string(i), "push", i % 3 == 0),
                                     i % 2 ? imtest::PushShape::compressed : imtest::PushShape::plain));
      std::this_thread::sleep_for(Millis(1));
    }
  });
  std::mt19937 random(std::random_device{}());
  // Between 200 and 599 ms, so from run to run the stop meets the senders at different points.
  runMainFor(Millis(200 + static_cast<int>(random() % 400)));
  // The client stops before the flag is set, so the stop falls among threads that are still
  // sending.
  client->stop();
  stopping = true;
  for (auto& sender : senders) sender.join();
  history.join();
  pusher.join();
  // The record of frames is complete only once the service has seen the link close.
  ASSERT_TRUE(link->waitForPeerClose(kWait));

  const auto frames = link->frames();
  EXPECT_GT(sent.load(), 0);
  std::size_t sends = 0;
  for (const RecordedFrame& recorded : frames) {
    const auto& frame = recorded.frame;
    // RC4 is a stream cipher: if two writers mixed their bytes or encrypted in another order than
    // they wrote, that frame and those after it would turn to noise. A negative service id marks
    // such a frame.
    ASSERT_GE(frame.serviceId, 0) << "a frame did not decode";
    const bool known =
        (frame.serviceId == room::kLinkService && frame.commandId == room::kHeartbeat) ||
        (frame.serviceId == room::kRoomService &&
         (frame.commandId == room::kEnter || frame.commandId == room::kSend || frame.commandId == room::kHistory ||
          frame.commandId == room::kRoomInfo || frame.commandId == room::kAck));
    ASSERT_TRUE(known) << frame.serviceId << "/" << frame.commandId;
    if (frame.commandId == room::kSend && frame.serviceId == room::kRoomService) {
      ++sends;
      auto map = recorded.map();
      ASSERT_TRUE(map);
      // rfind with position 0 tests for a prefix, so the text must still begin as a sender wrote
      // it.
      EXPECT_EQ(map->at(3).rfind("line ", 0), 0u);
    }
  }
  // Closing with unread pushes may reset the link, so the last sends can be lost, never garbled.
  EXPECT_GT(sends, 0u);
  // The service cannot have received more lines than the senders handed over, so a higher number
  // would mean that a line was written twice.
  EXPECT_LE(sends, static_cast<std::size_t>(sent.load()));
  ASSERT_TRUE(recorder->waitFor("disconnected"));
}

}  // namespace
}  // namespace vesk::im
