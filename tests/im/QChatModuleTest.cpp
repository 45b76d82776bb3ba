// The RoredeNimQChat module's connection through the host's bridge: the
// clean start, logins, status, refusals and passing failures, replacement,
// disconnect, and the pushed custom notifications and messages as events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "QChatModuleFixture.h"
#include "imservice/ImTestKey.h"

namespace vesk::im::testing {
namespace {

using imtest::Map;
using imtest::NimScript;
using imtest::QChatScript;
using imtest::ServerFrame;
using jshost::Array;
using jshost::Dictionary;
using jshost::Value;

// Initialising this static makes the registration run before main() starts the tests; the pointer
// itself is not needed afterwards.
static auto* const kKeyEnvironment = imtest::registerTestKeyEnvironment();

bool isUpperCaseUuid(const std::string& text) {
  // The version 4 layout: the third group starts with 4 and the fourth with 8, 9, A or B.
  // regex_match needs the whole text to fit, and lower-case hex digits do not.
  static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  return std::regex_match(text, uuid);
}

// The status and nimStatus events in arrival order, as "event:state".
std::vector<std::string> linkEvents(const vesk::testing::BridgeHarness& host) {
  // Merges both event names into one list, because reports() looks at one name at a time and
  // cannot show how the two interleave.
  std::vector<std::string> found;
  for (const auto& recorded : host.events()) {
    if (recorded.name == kStatusEvent) found.push_back("status:" + recorded.body["state"].asString());
    if (recorded.name == kNimStatusEvent) found.push_back("nimStatus:" + recorded.body["state"].asString());
  }
  return found;
}

// ---- the clean start

TEST_F(QChatModuleTest, ACleanStartReportsFiveStatusesInOrderAndResolvesTrue) {
  connectAndWait();
  ASSERT_TRUE(service.waitForQChatLogin(0));
  // "status:connecting" comes twice: once when the client starts, and again after the NIM login,
  // when the QChat link's turn comes.
  EXPECT_EQ(linkEvents(*host), (std::vector<std::string>{"status:connecting", "nimStatus:connecting",
                                                         "nimStatus:connected", "status:connecting",
                                                         "status:connected"}));
  for (const char* event : {kStatusEvent, kNimStatusEvent}) {
    for (const auto& [state, detail] : reports(event)) EXPECT_EQ(detail, "") << state;
  }
  auto status = await("status");
  EXPECT_EQ(status.value, Value(Dictionary{
                              {"state", "connected"}, {"nimState", "connected"}, {"connected", true},
                              {"nimConnected", true}}));
}

TEST_F(QChatModuleTest, TheLoginsCarryTheCredentialsTheIdentityAndOneDeviceId) {
  connectAndWait();
  // Values carrying the app key or the token are compared without being printed.
  const auto requests = service.http().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].target ==
              std::string("/lbs/conf.jsp?k=") + kAppKey + "&id=" + kAccount + "&v=92110&tp=1&dt=0")
      << "unexpected location query";

  auto nim = service.waitForNimLogin(0);
  const auto handshake = nim->handshake();
  // The NIM login travels inside the handshake itself, so its fields are read from the embedded
  // inner frame.
  ASSERT_TRUE(handshake && handshake->inner);
  EXPECT_EQ(handshake->inner->serviceId, 2);
  EXPECT_EQ(handshake->inner->commandId, 2);
  EXPECT_EQ(handshake->inner->serial, 1);
  Map nimLogin = imtest::decodeMap(handshake->inner->body).value_or(Map{});
  // The id is generated, so it cannot be a literal. Its form is checked alone, then the same value
  // is expected in field 13 here and in field 8 of the QChat login, which ties the two links to
  // one device.
  const std::string deviceId = nimLogin[13];
  EXPECT_TRUE(isUpperCaseUuid(deviceId)) << deviceId;
  EXPECT_TRUE(nimLogin == (Map{{3, "1"}, {4, "8.0.0"}, {6, "92110"}, {8, "1"}, {9, "1"}, {13, deviceId},
                               {18, kAppKey}, {19, kAccount}, {25, kPartnerAppId}, {40, "9.21.10"},
                               {42, "Native/9.21.10.14184"}, {1000, kToken}}))
      << "unexpected NIM login fields";
  const auto frames = nim->frames();
  ASSERT_FALSE(frames.empty());
  // The login is sent a second time as the first ordinary frame, and it has to match the embedded
  // one byte for byte.
  EXPECT_TRUE(frames[0].raw == handshake->innerFrame) << "the RC4 copy differs from the embedded login";
  auto addressRequest = nim->waitForFrame(24, 1, kWait);
  ASSERT_TRUE(addressRequest);
  EXPECT_EQ(addressRequest->map(), (Map{{1, "0"}}));

  auto qchat = service.waitForQChatLogin(0);
  EXPECT_EQ(qchat->handshake()->frameSize, 139u);
  auto login = qchat->waitForFrame(24, 2, kWait);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->frame.serial, 1);
  EXPECT_TRUE(login->map() == (Map{{1, kAppKey}, {2, kAccount}, {3, "0"}, {4, kToken}, {6, "1"}, {8, deviceId},
                                   {9, "92110"}, {10, "1"}, {11, "Native/9.21.10.14184"}, {14, "9.21.10"},
                                   {32, kPartnerAppId}}))
      << "unexpected QChat login fields";
}

TEST_F(QChatModuleTest, QueryValuesCannotChangeTheLocationQuery) {
  // Unescaped, this account would end the id value at "fan" and add a second id parameter. With &
  // as %26 and = as %3D it stays one value.
  auto outcome = await(call("connect", {kAppKey, "fan&id=other", kToken}));
  ASSERT_TRUE(outcome.resolved);
  EXPECT_TRUE(service.http().requests().at(0).target.ends_with("&id=fan%26id%3Dother&v=92110&tp=1&dt=0"));
}

// ---- arguments, status and disconnect

TEST_F(QChatModuleTest, ABlankCredentialIsRefusedAndLeavesTheCurrentClientRunning) {
  connectAndWait();
  // Blank covers more than the empty string: an ASCII space, a line break, the ideographic space
  // U+3000 and a null value are each refused, in each of the three positions.
  for (const Array& args : {Array{" ", kAccount, kToken}, Array{kAppKey, "\n", kToken},
                            Array{kAppKey, kAccount, "\u3000"}, Array{kAppKey, kAccount, Value()}}) {
    expectRejected(await("connect", args), "E_PARAM", "缺少 appKey/account/token");
  }
  EXPECT_EQ(await("status").value["connected"], Value(true));
  // Still one NIM connection: the refused calls neither replaced the client nor dialled for a new
  // one.
  EXPECT_EQ(service.nimLinks().connectionCount(), 1u);
}

TEST_F(QChatModuleTest, WithoutAClientStatusReadsDisconnectedAndRequestsAnswerAtOnce) {
  const Value disconnected(Dictionary{
      {"state", "disconnected"}, {"nimState", "disconnected"}, {"connected", false}, {"nimConnected", false}});
  EXPECT_EQ(await("status").value, disconnected);
  // Without a client the subscribe calls resolve with false, while the sends and the member query
  // below reject with E_STATE. Callers have to handle both forms.
  EXPECT_EQ(await("subscribe", {"12"}).value, Value(false));
  EXPECT_EQ(await("subscribeBatch", {Array{"12"}}).value, Value(false));
  expectRejected(await("send", {"1", "2", "hi", ""}), "E_STATE", "成员房间尚未连接");
  expectRejected(await("sendCustom", {"1", "2", "{}", ""}), "E_STATE", "成员房间尚未连接");
  expectRejected(await("getRTCChannelOnlineMembers", {"1", "2"}), "E_STATE", "成员房间尚未连接");
  connectAndWait();
  call("disconnect");
  // The disconnect above is not awaited; a status call made right after it must already read as
  // disconnected.
  EXPECT_EQ(await("status").value, disconnected);
}

TEST_F(QChatModuleTest, DisconnectCancelsTheOpenConnectAndReportsDisconnectedOnce) {
  // With the login unanswered, the connect promise stays open until the disconnect settles it.
  service.nim().update([](NimScript& s) { s.login.send = false; });
  auto connecting = connect();
  ASSERT_TRUE(service.nimLinks().waitForConnections(1, kWait));
  auto nim = connectionAt(service.nimLinks(), 0);
  ASSERT_TRUE(nim->waitForFrame(2, 2, kWait));
  // Waiting for this event makes sure that "connecting" was reported before the disconnect, as the
  // exact lists below require.
  ASSERT_TRUE(waitForState("connecting", 1, kNimStatusEvent));
  call("disconnect");
  expectRejected(await(connecting), "E_CANCELLED", "已断开");
  EXPECT_TRUE(nim->waitForPeerClose(kWait));
  call("disconnect");
  // Leaves time for a repeated "disconnected" or a reconnect to show up; the lists below would
  // then have more than two entries.
  runMainFor(scaled(Millis(3000)));
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "disconnected"}));
  EXPECT_EQ(states(kNimStatusEvent), (std::vector<std::string>{"connecting", "disconnected"}));
  EXPECT_EQ(connecting->settleCount(), 1);
}

TEST_F(QChatModuleTest, ASecondConnectClosesTheFirstClientsLinks) {
  connectAndWait();
  auto firstNim = service.waitForNimLogin(0);
  auto firstQChat = service.waitForQChatLogin(0);
  // Cleared before the second connect, so the list compared below holds only what follows the
  // replacement. A "disconnected" from the first client would make it differ.
  host->clearEvents();
  auto second = connect();
  EXPECT_TRUE(firstNim->waitForPeerClose(kWait));
  EXPECT_TRUE(firstQChat->waitForPeerClose(kWait));
  auto outcome = await(second);
  ASSERT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
  EXPECT_EQ(linkEvents(*host), (std::vector<std::string>{"status:connecting", "nimStatus:connecting",
                                                         "nimStatus:connected", "status:connecting",
                                                         "status:connected"}));
}

// The first client is still alive in its location query when it is
// replaced, so its "disconnected" reports do reach the main queue; they must
// neither settle nor colour the second connection.
TEST_F(QChatModuleTest, ASecondConnectIgnoresTheLateReportsOfTheFirstClient) {
  // Only the first query gets this delayed reply. It keeps the first client waiting for 300 ms
  // while the second connects with the usual answer.
  service.http().queueReply(imtest::kNimLbsPath,
                            imtest::HttpReply::ok(imtest::QChatService::locationReply(service.nimLinks().address()))
                                .after(Millis(300)));
  auto first = connect();
  // The first query has to arrive before the second connect, or the second client could take the
  // delayed reply.
  ASSERT_TRUE(service.http().waitForRequests(1, kWait));
  auto second = connect();
  expectRejected(await(first), "E_CANCELLED", "已重连");
  auto outcome = await(second);
  ASSERT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
  // 400 ms outlasts the 300 ms reply, so the first client's late reports have had time to arrive
  // before the checks.
  runMainFor(Millis(400));  // the first client's query ends and it goes away
  for (const char* event : {kStatusEvent, kNimStatusEvent}) {
    EXPECT_THAT(states(event), ::testing::Not(::testing::Contains("disconnected"))) << event;
  }
  EXPECT_EQ(await("status").value["state"], Value("connected"));
  // The replaced client must not dial once its location reply arrives, so the only NIM connection
  // is the second client's.
  EXPECT_EQ(service.nimLinks().connectionCount(), 1u);
}

TEST_F(QChatModuleTest, ASecondConnectCancelsTheOpenPromise) {
  service.nim().update([](NimScript& s) { s.login.send = false; });
  auto first = connect();
  // Makes connection 0 the first client's before the script changes for the second one.
  ASSERT_TRUE(service.nimLinks().waitForConnections(1, kWait));
  service.nim().update([](NimScript& s) { s.login.send = true; });
  auto second = connect();
  expectRejected(await(first), "E_CANCELLED", "已重连");
  EXPECT_TRUE(connectionAt(service.nimLinks(), 0)->waitForPeerClose(kWait));
  EXPECT_TRUE(await(second).resolved);
}

// ---- failures of the connect

TEST_F(QChatModuleTest, LocationFailuresRejectWithTheirTextsAndDialNothing) {
  const std::string noAddress = "云信没有返回 NIM 连接地址";
  const std::string invalid = "云信返回的连接地址无效：";
  // Two kinds of failure. Without a usable list of links the text says that no address came back;
  // a blank first entry or a single number in the list is enough, even next to a good address. A
  // first entry that is text but not host:port is quoted in the message: port 0, port 65536 (one
  // above the maximum), an empty port, a space before the port, no colon, or empty brackets as
  // host.
  const std::pair<imtest::HttpReply, std::string> cases[] = {
      {imtest::HttpReply::ok(""), noAddress},
      {imtest::HttpReply::hangUp(), noAddress},
      {imtest::HttpReply::ok("not json"), noAddress},
      {imtest::HttpReply::ok(R"({"link":["127.0.0.1:1"]})"), noAddress},
      {imtest::HttpReply::ok(R"({"common":{"link":[]}})"), noAddress},
      {imtest::HttpReply::ok(R"({"common":{"link":["", "127.0.0.1:1"]}})"), noAddress},
      {imtest::HttpReply::ok(R"({"common":{"link":["127.0.0.1:1", 5]}})"), noAddress},
      {imtest::HttpReply::ok(R"({"common":{"link":"127.0.0.1:1"}})"), noAddress},
      {imtest::HttpReply::ok(R"({"common":{"link":["127.0.0.1:0"]}})"), invalid + "127.0.0.1:0"},
      {imtest::HttpReply::ok(R"({"common":{"link":["host:65536"]}})"), invalid + "host:65536"},
      {imtest::HttpReply::ok(R"({"common":{"link":["host:"]}})"), invalid + "host:"},
      {imtest::HttpReply::ok(R"({"common":{"link":["host: 80"]}})"), invalid + "host: 80"},
      {imtest::HttpReply::ok(R"({"common":{"link":["hostonly"]}})"), invalid + "hostonly"},
      {imtest::HttpReply::ok(R"({"common":{"link":["[]:80"]}})"), invalid + "[]:80"},
  };
  for (const auto& [reply, message] : cases) {
    SCOPED_TRACE(reply.body);
    // Queued anew for each case, as each connect makes exactly one location query.
    service.http().queueReply(imtest::kNimLbsPath, reply);
    expectRejected(await(connect()), "E_CONNECT", message);
    EXPECT_EQ(reports().back(), (StateReport{"error", message}));
  }
  EXPECT_EQ(service.nimLinks().connectionCount(), 0u);
  // Nothing retries the query.
  runMainFor(scaled(Millis(2000)));
  // One request per case in total, so a failed location query ends the connect without a second
  // try.
  EXPECT_EQ(service.http().requests().size(), std::size(cases));
}

TEST_F(QChatModuleTest, RefusedHandshakesLoginsAndAddressesRejectAtOnce) {
  const int closedPort = imtest::refusingPort();
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
  // Each edit changes one step of an otherwise working start-up, so the message shows which step
  // refused.
  struct Case {
    const char* name;
    std::function<void(NimScript&, QChatScript&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"NIM handshake", [](NimScript& n, QChatScript&) { n.handshake.result = 403; }, "NIM: NIM 握手失败：403"},
      {"NIM login", [](NimScript& n, QChatScript&) { n.login.result = 417; }, "NIM: NIM 登录失败：417"},
      {"QChat handshake", [](NimScript&, QChatScript& q) { q.handshake.result = 403; },
       "QChat: QChat 握手失败：403"},
      {"QChat login", [](NimScript&, QChatScript& q) { q.login.result = 417; }, "QChat: QChat 登录失败：417"},
      {"no valid QChat address", [](NimScript& n, QChatScript&) { n.qchatAddresses = {"bad", "h:0", ""}; },
       "QChat: 云信没有返回有效的 QChat 连接地址"},
      {"QChat port closed", [&](NimScript& n, QChatScript&) { n.qchatAddresses = {closed}; },
       "QChat: TCP 连接失败 (" + closed + ", errno=" + std::to_string(ECONNREFUSED) + ")"},
  };
  // A plain NimScript does not list this service's QChat endpoint, so the address is put back;
  // without it the QChat cases would never reach their own step.
  const NimScript nimDefaults = [&] {
    NimScript script;
    script.qchatAddresses = {service.qchatLinks().address()};
    return script;
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both scripts start fresh for each case. An edit left over from an earlier one, such as the
    // refused NIM handshake, would stop the later cases too early.
    NimScript nim = nimDefaults;
    QChatScript qchat;
    c.edit(nim, qchat);
    service.nim().update([&](NimScript& s) { s = nim; });
    service.qchat().update([&](QChatScript& s) { s = qchat; });
    expectRejected(await(connect()), "E_CONNECT", c.message);
    EXPECT_THAT(reports(), ::testing::Contains(StateReport{"error", c.message}));
  }
}

TEST_F(QChatModuleTest, AClosedNimPortRejectsWithTheSocketText) {
  const std::string closed = "127.0.0.1:" + std::to_string(imtest::refusingPort());
  // setReply rather than queueReply: the address holds for every location query of this test.
  service.http().setReply(imtest::kNimLbsPath, imtest::HttpReply::ok(imtest::QChatService::locationReply(closed)));
  // The text is built from ECONNREFUSED because its number differs between platforms.
  const std::string message = "NIM: TCP 连接失败 (" + closed + ", errno=" + std::to_string(ECONNREFUSED) + ")";
  expectRejected(await(connect()), "E_CONNECT", message);
  // Entry 0 is "connecting"; the refusal follows it directly, with no "reconnecting" in between.
  EXPECT_EQ(reports(kNimStatusEvent).at(1), (StateReport{"error", message}));
}

TEST_F(QChatModuleTest, TwoPassingFailuresAreReportedAsReconnectingAndTheThirdRejects) {
  // The server closes the link without answering the handshake. That counts as a dropped link,
  // which is retried, and not as a refusal, which rejects at once.
  service.nim().update([](NimScript& s) {
    s.handshake.send = false;
    s.finishAfterHandshake = true;
  });
  const std::string dropped = "NIM: NIM 连接已断开";
  auto outcome = await(connect());
  expectRejected(outcome, "E_CONNECT", dropped);
  const auto all = reports();
  ASSERT_GE(all.size(), 6u);
  // Each of the first two drops gives a pair: "reconnecting" with the reason in place of "error",
  // then "reconnecting" without detail for the new try. The third drop is reported as "error" and
  // rejects the promise.
  EXPECT_EQ(std::vector<StateReport>(all.begin(), all.begin() + 6), (std::vector<StateReport>{{"connecting", ""},
                                                 {"reconnecting", dropped},
                                                 {"reconnecting", ""},
                                                 {"reconnecting", dropped},
                                                 {"reconnecting", ""},
                                                 {"error", dropped}}));
  ASSERT_TRUE(service.nimLinks().waitForConnections(3, kWait));
  const auto accepts = service.nimLinks().acceptTimes();
  // The gaps follow the back-off of 1000 and then 2000 ms, times the scale in use, with 5 ms
  // allowed for timer and clock differences.
  EXPECT_GE(accepts[1] - accepts[0], scaled(Millis(1000)) - Millis(5));
  EXPECT_GE(accepts[2] - accepts[1], scaled(Millis(2000)) - Millis(5));
  // The NIM link goes on reconnecting; reports are no longer rewritten.
  ASSERT_TRUE(waitForState("error", 2));
  // `all` was copied when the promise rejected and holds one "error"; the fresh list on the next
  // line has the second one as well.
  EXPECT_EQ(std::count(all.begin(), all.end(), StateReport{"error", dropped}), 1);
  EXPECT_THAT(reports(), ::testing::Contains(StateReport{"error", dropped}).Times(2));
}

// Without a new NIM login nothing else would start the QChat link again, so
// the client starts it itself; the connect settles after three failed ones.
TEST_F(QChatModuleTest, AnUnansweredQChatAddressRequestSettlesTheConnectAfterThreeStartUps) {
  // Each unanswered address request waits 15 s in real time. At 0.01 that is 150 ms, so three
  // start-ups of four requests each end in about two seconds.
  useTimeScale(0.01);
  service.nim().update([](NimScript& s) { s.qchatAddress.send = false; });
  auto outcome = await(connect());
  EXPECT_EQ(outcome.code, "E_CONNECT");
  EXPECT_THAT(outcome.message, ::testing::StartsWith("QChat: NIM 请求超时"));
  auto frames = connectionAt(service.nimLinks(), 0)->frames();
  // Three start-ups with four requests each make 12. More are allowed, since the next start-up may
  // have begun by the time the frames are read.
  EXPECT_GE(std::count_if(frames.begin(), frames.end(), [](auto& f) { return f.frame.serviceId == 24; }), 12);
  // The NIM link stays logged in throughout; only the QChat start-up is repeated.
  EXPECT_EQ(states(kNimStatusEvent), (std::vector<std::string>{"connecting", "connected"}));

  service.nim().update([](NimScript& s) { s.qchatAddress.send = true; });
  // The client keeps trying after the promise has been rejected, so answering the requests again
  // brings it up without a new connect.
  ASSERT_TRUE(waitForState("connected"));
  EXPECT_EQ(await("status").value["connected"], Value(true));
}

// ---- link events after the connect

TEST_F(QChatModuleTest, ADroppedQChatLinkReportsItselfAndLogsInAgain) {
  connectAndWait();
  service.waitForQChatLogin(0)->finish();
  ASSERT_TRUE(service.waitForQChatLogin(1));
  // Count 2, because the first "connected" from connectAndWait() is still among the recorded
  // events.
  ASSERT_TRUE(waitForState("connected", 2));
  const auto all = reports();
  // Only the last four reports matter here. With the connect already settled, the drop shows as a
  // plain "error" followed by the restart.
  EXPECT_EQ(std::vector<StateReport>(all.end() - 4, all.end()),
            (std::vector<StateReport>{{"error", "QChat: QChat 连接已断开"}, {"reconnecting", ""}, {"connecting", ""},
                                      {"connected", ""}}));
  EXPECT_EQ(states(kNimStatusEvent), (std::vector<std::string>{"connecting", "connected"}));
}

TEST_F(QChatModuleTest, ADoubleNimLoginStartsOneQChatLink) {
  // The server now answers the embedded login as well as the separate copy, so the client gets two
  // login replies on one connection.
  service.nim().update([](NimScript& s) { s.embeddedLogin = imtest::ScriptedLink::Reply{}; });
  connectAndWait();
  // A second QChat link would need some time to appear, so the counts are taken after a pause.
  runMainFor(scaled(Millis(3000)));
  EXPECT_EQ(states(kNimStatusEvent), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(service.qchatLinks().connectionCount(), 1u);
  auto frames = connectionAt(service.nimLinks(), 0)->frames();
  // Exactly one address request: the second login reply must not begin another start-up.
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](auto& f) { return f.frame.serviceId == 24; }), 1);
}

// Hangs up on every handshake: an endpoint that never logs in.
struct HangingUpLink : imtest::LinkScript {
  void onHandshake(imtest::LinkConnection& connection, const imtest::Handshake&) override { connection.finish(); }
};

TEST_F(QChatModuleTest, TheQChatAddressReplyIsReadInOrderSkippingWhatIsInvalid) {
  imtest::LinkServer hangingUp([script = std::make_shared<HangingUpLink>()](int) { return script; });
  const std::string closed = hangingUp.address();
  const std::string open = service.qchatLinks().address();
  // The edits work on the live script and build on each other: the result 500 of the second case
  // lasts until the third sets 200 again.
  const std::pair<const char*, std::function<void(NimScript&)>> cases[] = {
      // The closed first endpoint never logged in, so the open one is dialled in the same cycle.
      {"invalid, closed, open", [&](NimScript& s) { s.qchatAddresses = {"nonsense", closed, open}; }},
      {"result 500", [&](NimScript& s) {
         s.qchatAddresses = {open};
         s.qchatAddress.result = 500;
       }},
      {"count beyond the entries", [&](NimScript& s) {
         s.qchatAddress.result = 200;
         s.qchatAddress.body = imtest::stringArray({open}, 3);
       }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    service.nim().update(edit);
    host->clearEvents();
    // Each round replaces the client of the round before, whose late reports do not reach the list
    // checked below.
    connectAndWait();
    // The same three states in every case. Even when the first endpoint hangs up, moving on to the
    // next address shows neither "error" nor "reconnecting".
    EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connecting", "connected"}));
  }
  // Only the first case lists the endpoint that hangs up, and before the open one.
  ASSERT_EQ(hangingUp.connectionCount(), 1u);
  // Entry 0 on the open server belongs to the first case, so the two accept times show that the
  // addresses were tried in list order.
  EXPECT_LT(hangingUp.acceptTimes().at(0), service.qchatLinks().acceptTimes().at(0)) << "dialled out of order";
}

// ---- pushes

TEST_F(QChatModuleTest, CustomNotificationsOfTheAcceptedTypesBecomeEvents) {
  connectAndWait();
  auto nim = service.waitForNimLogin(0);
  // Each of these must vanish: a type that is not accepted, empty content, a type that is no
  // number, one with a leading space, and a missing type, which reads as 0.
  const Map dropped[] = {
      imtest::customNotification("102", "x"), imtest::customNotification("100", ""),
      imtest::customNotification("abc", "x"), imtest::customNotification(" 100", "x"),
      {{5, "no type counts as 0"}},
  };
  for (const Map& map : dropped) nim->send(ServerFrame::push(7, 3, imtest::encodeMap(map)));
  // The same payload under command 4 instead of 3 must be ignored too.
  nim->send(ServerFrame::push(7, 4, imtest::encodeMap(imtest::customNotification("100", "other command"))));
  // Type and content are enough for an event; the absent fields arrive as empty strings.
  nim->send(ServerFrame::push(7, 3, imtest::encodeMap({{1, "101"}, {5, "only content"}})));
  // A leading plus sign still parses, unlike the leading space above, and the event carries the
  // plain number 103.
  nim->send(ServerFrame::push(7, 3, imtest::encodeMap(imtest::customNotification("+103", "{\"gift\":1}"))));
  // The pushes to be ignored went out first on the same link, so by the time two events are here
  // they would have shown up as well.
  ASSERT_TRUE(host->waitForEvents(kNotificationEvent, 2));
  runMainFor(Millis(50));
  const auto events = host->eventsNamed(kNotificationEvent);
  ASSERT_EQ(events.size(), 2u);
  Dictionary first = events[0].body.asDictionary();
  // The arrival time is in milliseconds; in seconds it would be about a thousand times smaller and
  // fail. As it changes with each run, it is removed before the exact comparison.
  EXPECT_GT(first["receivedAt"].asNumber(), 1.7e12);
  first.erase("receivedAt");
  EXPECT_EQ(first, (Dictionary{{"type", 101}, {"fromAccount", ""}, {"toAccount", ""}, {"content", "only content"},
                               {"idServer", ""}}));
  Dictionary second = events[1].body.asDictionary();
  second.erase("receivedAt");
  EXPECT_EQ(second, (Dictionary{{"type", 103}, {"fromAccount", "idol_7"}, {"toAccount", "fan_1024"},
                                {"content", "{\"gift\":1}"}, {"idServer", "880001"}}));
}

TEST_F(QChatModuleTest, PushedMessagesBecomeEventsWithTheirMessageType) {
  connectAndWait();
  auto qchat = service.waitForQChatLogin(0);
  // The known numbers map to names, of which only "text" and "qchatCustom" are not in capitals. An
  // unknown number is passed on as its own digits, as with 7 and -3, and a type that is no number
  // counts as 0 and so reads "text".
  const std::pair<std::string, std::string> types[] = {
      {"0", "text"},        {"1", "IMAGE"},  {"2", "AUDIO"},  {"3", "VIDEO"}, {"4", "LOCATION"},
      {"5", "NOTIFICATION"}, {"6", "FILE"},  {"10", "TIP"},   {"100", "qchatCustom"},
      {"7", "7"},           {"-3", "-3"},    {"x", "text"},
  };
  // This push and the next come before the real ones; an event from either would shift the indexes
  // compared below.
  qchat->send(ServerFrame::push(24, 11, {}));  // an empty body is ignored
  qchat->send(ServerFrame::push(24, 12, imtest::encodeMap(imtest::qchatMessage("1", "2", "other command"))));
  for (const auto& [type, msgType] : types) {
    qchat->send(ServerFrame::push(24, 11, imtest::encodeMap(imtest::qchatMessage("880001", "77", "hi", type))));
  }
  ASSERT_TRUE(host->waitForEvents(kMessageEvent, std::size(types)));
  runMainFor(Millis(50));
  const auto events = host->eventsNamed(kMessageEvent);
  ASSERT_EQ(events.size(), std::size(types));
  // Event i is matched with entry i, so this also checks that messages are delivered in the order
  // they were pushed.
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].body["msgType"], Value(types[i].second)) << types[i].first;
  }
  // The ids stay strings, while time and type arrive as numbers.
  EXPECT_EQ(events[0].body, Value(Dictionary{
                                {"serverId", "880001"}, {"channelId", "77"}, {"fromAccount", "idol_7"},
                                {"fromNick", "小偶像"}, {"time", 1700000000456.0}, {"type", 0},
                                {"msgType", "text"}, {"body", "hi"}, {"attachment", ""}, {"ext", R"({"k":1})"},
                                {"msgIdClient", "c0ffee00c0ffee00c0ffee00c0ffee00"}, {"msgIdServer", "990001"}}));
  // Entry 10 of the table is the type "-3"; the numeric field keeps the sign, just as msgType
  // does.
  EXPECT_EQ(events[10].body["type"], Value(-3));

  // A message with an empty body still becomes an event, unlike a notification with empty content.
  // Field 7 is not a number and field 9 is absent, and the event falls back to time 0 and the type
  // "text".
  Map odd = imtest::qchatMessage("1", "2", "");
  odd[7] = "soon";
  odd.erase(9);
  qchat->send(ServerFrame::push(24, 11, imtest::encodeMap(odd)));
  ASSERT_TRUE(host->waitForEvents(kMessageEvent, std::size(types) + 1));
  const auto last = host->eventsNamed(kMessageEvent).back().body;
  EXPECT_EQ(last["time"], Value(0));
  EXPECT_EQ(last["msgType"], Value("text"));
}

}  // namespace
}  // namespace vesk::im::testing
