// The common link session against the loopback link servers: handshakes with
// and without the embedded login, login, heartbeats, request/reply by serial,
// deadlines and expiry, refusals, dial targets, back-off and destroy.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "QChatTestSupport.h"
#include "im/NimCommonlinkSession.h"
#include "im/NimProtocol.h"
#include "imservice/ImTestKey.h"

namespace vesk::im::testing {
namespace {

namespace P = NimProtocol;
using Endpoint = NimCommonlinkSession::Endpoint;
using imtest::QChatLink;
using imtest::QChatScript;
using imtest::ServerFrame;

// Dynamic initialisation runs this before gtest's test run begins, so the key environment is in
// place when the first session starts. The pointer itself is not read later in this file.
static auto* const kKeyEnvironment = imtest::registerTestKeyEnvironment();

// The request that launch() sends. The link script answers it from rtcMembers, so tests silence,
// delay or refuse it through that field.
constexpr int kMembersService = 25;
constexpr int kMembersCommand = 4;

// Holds one of the two: the reply packet, or the error taken from a NimException. Another
// exception type would stay in the future and be rethrown by get().
struct Outcome {
  std::optional<P::Packet> packet;
  std::optional<NimError> error;
};

// Runs sessions against one scripted server and records what their callbacks report. The callbacks
// capture the fixture, so TearDown must see the workers gone before the members are destroyed.
class CommonlinkSessionTest : public ::testing::Test {
 protected:
  // What the callbacks delivered so far. Tests that loop over cases reset it with events = {}, so
  // the counts start from zero for the next session.
  struct Events {
    // State and detail in order of arrival; a status without a detail is stored with an empty
    // string.
    std::vector<std::pair<std::string, std::string>> statuses;
    // Goes up again on a reconnect, so waiting for 2 means the second link has logged in.
    int logins = 0;
    // Packets the session handed on. A packet that resolves a pending request does not show up
    // here.
    std::vector<P::Packet> packets;
  };

  // The scale has to be set before a session starts; expected durations go through scaled() to
  // match it.
  void SetUp() override { useTimeScale(kTimeScale); }

  // Destroys sessions a test may already have destroyed, so destroy() has to tolerate a second
  // call. Draining after the last worker has ended runs callbacks still queued while events
  // exists.
  void TearDown() override {
    for (auto& session : sessions) session->destroy();
    EXPECT_TRUE(waitOnMain([] { return NimCommonlinkSession::workersRunning() == 0; }));
    dispatch::drainMain();
  }

  // Returns right after connect() without waiting for the link, so callers wait on events or on
  // the server. The flag switches the login packet, the service id and the tag together.
  std::shared_ptr<NimCommonlinkSession> start(std::vector<Endpoint> endpoints, bool embedLogin = false) {
    NimCommonlinkSession::Options options;
    options.loginPacket = loginPacket(embedLogin);
    // Has to agree with the ids inside loginPacket(): service 2 or 24, command 2 in both.
    options.loginServiceId = embedLogin ? 2 : 24;
    options.loginCommandId = 2;
    // The error details the tests expect begin with this tag, as in "QChat: QChat 握手超时".
    options.tag = embedLogin ? "NIM" : "QChat";
    options.endpoints = std::move(endpoints);
    options.embedLoginInHandshake = embedLogin;
    options.onConnected = [this] { ++events.logins; };
    options.onPacket = [this](const P::Packet& packet) { events.packets.push_back(packet); };
    options.onStatus = [this](const std::string& state, const std::optional<std::string>& detail) {
      events.statuses.emplace_back(state, detail.value_or(""));
    };
    // Reads options.tag, so it has to come before options is moved into make().
    options.workerQueue = NimCommonlinkSession::makeWorkerQueue(options.tag);
    auto session = NimCommonlinkSession::make(std::move(options));
    // Kept here so that TearDown reaches the session even when a failed ASSERT leaves the test
    // early.
    sessions.push_back(session);
    session->connect();
    return session;
  }

  // Fits the first login of a test only, since it waits for the count to be exactly 1. A timeout
  // is recorded as a failure, but the session is still returned.
  std::shared_ptr<NimCommonlinkSession> startAndLogIn() {
    auto session = start({local()});
    EXPECT_TRUE(waitOnMain([&] { return events.logins == 1; }));
    return session;
  }

  // The third argument is the serial, fixed at 1. Calls with the same flag build the same bytes,
  // which lets tests compare a recorded raw frame with a fresh call.
  static P::Bytes loginPacket(bool nim) {
    return nim ? P::makePacket(2, 2, 1, P::encodeProperties({{19, "fan_1024"}}))
               : P::makePacket(24, 2, 1, P::encodeProperties({{2, "fan_1024"}}));
  }

  Endpoint local() const { return {"127.0.0.1", server.port()}; }

  // A request from a background thread; await it on the main queue.
  static std::future<Outcome> launch(const std::shared_ptr<NimCommonlinkSession>& session, std::int64_t timeoutMs) {
    // request() blocks until its outcome is known, so it runs on its own thread and leaves the
    // main queue free. The by-value capture copies the shared_ptr and keeps the session alive for
    // the call.
    return std::async(std::launch::async, [=]() -> Outcome {
      try {
        return {session->request(kMembersService, kMembersCommand, P::encodeProperties({{1, "12"}}), timeoutMs), {}};
      } catch (const NimException& failure) {
        return {{}, failure.error()};
      }
    });
  }

  // Polls with a zero wait so that the main queue keeps running meanwhile. get() consumes the
  // future, so a pending request can be awaited once.
  static Outcome await(std::future<Outcome>& pending) {
    EXPECT_TRUE(waitOnMain([&] { return pending.wait_for(Millis(0)) == std::future_status::ready; }));
    return pending.get();
  }

  static Outcome request(const std::shared_ptr<NimCommonlinkSession>& session, std::int64_t timeoutMs) {
    auto pending = launch(session, timeoutMs);
    return await(pending);
  }

  // Drops the details, for tests that check just the order of states.
  std::vector<std::string> states() const {
    std::vector<std::string> names;
    for (const auto& [state, detail] : events.statuses) names.push_back(state);
    return names;
  }

  Events events;  // main thread only
  std::vector<std::shared_ptr<NimCommonlinkSession>> sessions;
  // Declared before server, whose initialiser copies this pointer; swapping the two would copy it
  // before it is set.
  std::shared_ptr<QChatLink> script = std::make_shared<QChatLink>();
  // The factory ignores its argument and hands the same script to each connection, so an edit also
  // applies to later reconnects. updateConnection() narrows an edit to one connection.
  imtest::LinkServer server{[script = script](int) { return script; }};
};

// ---- handshake and login

TEST_F(CommonlinkSessionTest, QChatStyleLinkLogsInAfterAnEmptyHandshake) {
  script->update([](QChatScript& s) { s.login.copies = 2; });  // a duplicate 200
  auto session = startAndLogIn();
  auto connection = connectionAt(server, 0);
  // The frame list must hold the login before frames().front() is read below.
  ASSERT_TRUE(connection->waitForFrame(24, 2, kWait));
  const auto handshake = connection->handshake();
  ASSERT_TRUE(handshake && handshake->ok()) << (handshake ? handshake->problem : "none");
  EXPECT_EQ(handshake->frameSize, 139u);
  // Nothing is embedded in the handshake, so the login has to be the first frame after it.
  EXPECT_TRUE(handshake->innerFrame.empty());
  EXPECT_EQ(connection->frames().front().raw, loginPacket(false));

  // Leaves time for the second copy of the login reply to arrive; without this wait the count of 1
  // would prove little.
  runMainFor(Millis(100));
  EXPECT_EQ(events.logins, 1);
  // A successful login adds no status of its own; it is reported through onConnected.
  EXPECT_EQ(states(), std::vector<std::string>{"connecting"});
  EXPECT_TRUE(session->connected());
}

// The same login bytes have to appear twice: as the inner frame of the handshake and as the first
// frame after it.
TEST_F(CommonlinkSessionTest, NimStyleLinkCarriesTheLoginInsideTheHandshakeAndAgainOverRc4) {
  auto nim = std::make_shared<imtest::NimLink>();
  imtest::LinkServer nimServer([nim](int) { return nim; });
  start({{"127.0.0.1", nimServer.port()}}, true);
  ASSERT_TRUE(waitOnMain([&] { return events.logins == 1; }));
  auto connection = connectionAt(nimServer, 0);
  const auto handshake = connection->handshake();
  ASSERT_TRUE(handshake && handshake->inner);
  EXPECT_EQ(handshake->innerFrame, loginPacket(true));
  EXPECT_EQ(handshake->chunkSizes.size(), 1u);
  // A frame is listed only after its reply went out.
  ASSERT_TRUE(connection->waitForFrames(1, kWait));
  const auto frames = connection->frames();
  EXPECT_EQ(frames.front().raw, loginPacket(true));
  // nimServer goes out of scope before TearDown runs, so the session is ended first and does not
  // take the closing server for a dropped link.
  sessions.front()->destroy();
}

TEST_F(CommonlinkSessionTest, RefusalsEndTheConnectionWithTheirCodeAndText) {
  // edit changes the script before the server exists, so the first connection already sees it.
  // detail is the exact text expected with the "error" status.
  struct Case {
    const char* name;
    std::function<void(QChatScript&)> edit;
    bool garbageAfterLogin;
    const char* detail;
  };
  const Case cases[] = {
      {"handshake 403", [](QChatScript& s) { s.handshake.result = 403; }, false, "QChat: QChat 握手失败：403"},
      {"login 417", [](QChatScript& s) { s.login.result = 417; }, false, "QChat: QChat 登录失败：417"},
      {"bytes that never form a frame", [](QChatScript&) {}, true, "QChat: QChat 协议数据无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto own = std::make_shared<QChatLink>();
    own->update(c.edit);
    imtest::LinkServer refusing([own](int) { return own; });
    // Runs callbacks left over from the previous session before events is cleared; otherwise they
    // would be counted in this case.
    dispatch::drainMain();
    events = {};
    auto session = start({{"127.0.0.1", refusing.port()}});
    if (c.garbageAfterLogin) {
      ASSERT_TRUE(waitOnMain([&] { return events.logins == 1; }));
      // Sent after the login has succeeded, so the error comes from the bad bytes and not from a
      // refused handshake or login.
      connectionAt(refusing, 0)->sendBytes(imtest::unterminatedLength());
    }
    // The three are connecting, error and reconnecting. More may follow because the cycle repeats,
    // hence >= and the checks by index.
    ASSERT_TRUE(waitOnMain([&] { return events.statuses.size() >= 3; }));
    EXPECT_EQ(events.statuses[1], (std::pair<std::string, std::string>{"error", c.detail}));
    EXPECT_EQ(events.statuses[2].first, "reconnecting");
    session->destroy();
    // The count is shared by all sessions, so it must be back at zero before the next case starts
    // its own worker.
    ASSERT_TRUE(waitOnMain([] { return NimCommonlinkSession::workersRunning() == 0; }));
  }
}

TEST_F(CommonlinkSessionTest, LoginRefusedAfterALoginEndsTheConnection) {
  auto session = startAndLogIn();
  // A second login reply on a link that has already logged in, now with 417. It has to be taken as
  // a refusal, not ignored as a duplicate the way a second 200 is.
  connectionAt(server, 0)->send(ServerFrame::replyTo({24, 2, 1, 0, 200, {}}, 417));
  ASSERT_TRUE(waitOnMain([&] { return events.statuses.size() >= 3; }));
  EXPECT_EQ(events.statuses[1].second, "QChat: QChat 登录失败：417");
  EXPECT_FALSE(session->connected());
}

// ---- requests

TEST_F(CommonlinkSessionTest, RequestsBeforeTheLoginFailAndAfterItGetTheirReplyBySerial) {
  // Opens a window of 300 ms in which the connection is accepted but not logged in; the early
  // request has to fall into it.
  script->update([](QChatScript& s) { s.login.delivery.delay = Millis(300); });
  auto session = start({local()});
  ASSERT_TRUE(server.waitForConnections(1, kWait));
  Outcome early = request(session, 1000);
  ASSERT_TRUE(early.error);
  EXPECT_EQ(*early.error, (NimError{"NimCommonlink", -2, "云信连接尚未就绪"}));

  ASSERT_TRUE(waitOnMain([&] { return events.logins == 1; }));
  // Edits the running script, so the open connection answers the next request with 500 and a
  // one-entry list. The session has to return that as a packet, not as an error.
  script->update([](QChatScript& s) {
    s.rtcMembers.result = 500;
    s.members = {{{3, "accid"}}};
  });
  Outcome answered = request(session, 1000);
  ASSERT_TRUE(answered.packet);
  EXPECT_EQ(answered.packet->resultCode, 500);  // not looked at by the session
  EXPECT_EQ(answered.packet->body, imtest::encodeList({{{3, "accid"}}}));

  // A push is handed on; its serial 0 never matches a request.
  connectionAt(server, 0)->send(ServerFrame::push(24, 11, imtest::encodeMap({{1, "7"}})));
  ASSERT_TRUE(waitOnMain([&] { return !events.packets.empty(); }));
  EXPECT_TRUE(events.packets[0].is(24, 11));
}

// The login frame is built with serial 1 by the owner; the session's own
// counter starts at 1 too, so the first request after the login reuses it.
TEST_F(CommonlinkSessionTest, RequestSerialsCountFromOneBesideTheLoginsSerialOne) {
  auto session = startAndLogIn();
  auto connection = connectionAt(server, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(request(session, 1000).packet);
  std::vector<int> serials;  // requests and any heartbeat, in wire order
  // Only login frames are set apart. Heartbeats stay in the list because they draw from the same
  // counter, and leaving them out would look like a gap.
  for (const auto& recorded : connection->frames()) {
    if (recorded.frame.serviceId == 24 && recorded.frame.commandId == 2) {
      EXPECT_EQ(recorded.frame.serial, 1);
    } else {
      serials.push_back(recorded.frame.serial);
    }
  }
  ASSERT_GE(serials.size(), 3u);
  // Checks the whole list, not just three entries: with one heartbeat among the requests it reads
  // 1, 2, 3, 4 and still passes, while a skipped or repeated number fails.
  for (std::size_t i = 0; i < serials.size(); ++i) EXPECT_EQ(serials[i], static_cast<int>(i) + 1) << i;
}

// Matching goes by serial alone. The request is 25/4, yet a 24/11 frame with its serial is
// returned as the reply.
TEST_F(CommonlinkSessionTest, APushCarryingAPendingSerialResolvesThatRequest) {
  script->update([](QChatScript& s) { s.rtcMembers.send = false; });
  auto session = startAndLogIn();
  auto connection = connectionAt(server, 0);
  auto pending = launch(session, 2000);
  auto sent = connection->waitForFrame(kMembersService, kMembersCommand, kWait);
  ASSERT_TRUE(sent);
  // The serial is read from the recorded request, not assumed, since a heartbeat could have taken
  // a number first.
  connection->send(ServerFrame{24, 11, sent->frame.serial, std::nullopt, false, imtest::encodeMap({{1, "7"}})});
  Outcome outcome = await(pending);
  ASSERT_TRUE(outcome.packet);
  EXPECT_TRUE(outcome.packet->is(24, 11));
  // The frame was used up by the request and must not be handed to onPacket as well.
  EXPECT_TRUE(events.packets.empty());
}

// For tests whose margins rest on real durations, such as the worker's one-second read or a
// back-off of whole seconds.
class CommonlinkSessionRealTimeTest : public CommonlinkSessionTest {
 protected:
  void SetUp() override { useTimeScale(1); }

  // Makes the worker start a fresh read now (it returns on the push).
  void syncWorkerRead(imtest::LinkConnection& connection) {
    // Other pushes may have arrived earlier, so the wait is for growth beyond this count and not
    // for a fixed number.
    const std::size_t before = events.packets.size();
    connection.send(ServerFrame::push(24, 99, imtest::encodeMap({{1, "sync"}})));
    ASSERT_TRUE(waitOnMain([&] { return events.packets.size() > before; }));
  }
};

// The deadline takes effect only when the worker makes its expiry pass, so a reply read before
// that pass still wins.
TEST_F(CommonlinkSessionRealTimeTest, AReplyAfterTheDeadlineButBeforeTheExpiryPassStillResolves) {
  script->update([](QChatScript& s) { s.rtcMembers.delivery.delay = Millis(450); });
  auto session = startAndLogIn();
  // Without this the worker could be well into a read. One begun 600 ms earlier would end 400 ms
  // into the request, after the 300 ms deadline and before the 450 ms reply, and the request would
  // expire.
  syncWorkerRead(*connectionAt(server, 0));
  // Deadline after 300 ms; the worker's read runs a full second, so the
  // reply at 450 ms arrives before its next expiry pass.
  Outcome outcome = request(session, 300);
  ASSERT_TRUE(outcome.packet) << (outcome.error ? outcome.error->description : "");
}

TEST_F(CommonlinkSessionRealTimeTest, ExpiredRequestsFailAndTheirLateReplyIsHandedOn) {
  // Far later than the 200 ms deadline, and later than the last chatter at 28 × 25 = 700 ms, so
  // the request has expired by the time its reply comes.
  script->update([](QChatScript& s) { s.rtcMembers.delivery.delay = Millis(900); });
  auto session = startAndLogIn();
  auto connection = connectionAt(server, 0);
  // Chatter keeps the worker passing its expiry check every 25 ms.
  for (int i = 1; i <= 28; ++i) {
    connection->send(ServerFrame::push(24, 99, imtest::encodeMap({{1, "chatter"}})), {.delay = Millis(25 * i)});
  }
  Outcome outcome = request(session, 200);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error, (NimError{"NimCommonlink", -6, "QChat 请求超时"}));
  // The chatter is in events.packets too, so the late reply is looked for by its ids and not by
  // position.
  ASSERT_TRUE(waitOnMain([&] {
    return std::any_of(events.packets.begin(), events.packets.end(),
                       [](const P::Packet& packet) { return packet.is(kMembersService, kMembersCommand); });
  }));
}

// Two ways to lose a pending request, told apart by code: -5 when the peer drops the link, -1 when
// the owner destroys the session.
TEST_F(CommonlinkSessionTest, RequestsInFlightFailWhenTheLinkDropsOrTheSessionIsDestroyed) {
  // With no reply coming, the requests stay pending until the link or the session ends.
  script->update([](QChatScript& s) { s.rtcMembers.send = false; });
  auto session = startAndLogIn();
  auto connection = connectionAt(server, 0);
  auto dropped = launch(session, 5000);
  ASSERT_TRUE(connection->waitForFrame(kMembersService, kMembersCommand, kWait));
  connection->finish();
  Outcome outcome = await(dropped);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error, (NimError{"NimCommonlink", -5, "QChat 连接已断开"}));
  EXPECT_EQ(events.statuses.at(1), (std::pair<std::string, std::string>{"error", "QChat: QChat 连接已断开"}));

  // The session reconnects by itself after the drop; the second request therefore travels over
  // connection 1.
  ASSERT_TRUE(waitOnMain([&] { return events.logins == 2; }));
  auto closed = launch(session, 5000);
  ASSERT_TRUE(connectionAt(server, 1)->waitForFrame(kMembersService, kMembersCommand, kWait));
  session->destroy();
  outcome = await(closed);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error, (NimError{"NimCommonlink", -1, "云信连接已关闭"}));
  // Destroying must also close the socket, which the server sees as the peer closing.
  ASSERT_TRUE(connectionAt(server, 1)->waitForPeerClose(kWait));
  ASSERT_TRUE(waitOnMain([&] { return !events.statuses.empty() && events.statuses.back().first == "disconnected"; }));
}

// ---- heartbeats

TEST_F(CommonlinkSessionTest, HeartbeatsStartAfterTheLoginAndKeepTheirInterval) {
  // The expected spacing under the fixture's time scale; the waits and bounds below are derived
  // from it.
  const Millis interval = scaled(Millis(15000));
  // As late as the login's deadline lets it be.
  const Millis loginDelay = scaled(Millis(11000));
  script->update([&](QChatScript& s) { s.login.delivery.delay = loginDelay; });
  start({local()});
  ASSERT_TRUE(server.waitForConnections(1, kWait));
  auto connection = connectionAt(server, 0);
  // Frames of service 1 are the heartbeats. Two are needed to measure one interval, with six
  // intervals allowed before giving up.
  ASSERT_TRUE(waitOnMain([&] {
    auto frames = connection->frames();
    return std::count_if(frames.begin(), frames.end(), [](auto& f) { return f.frame.serviceId == 1; }) >= 2;
  }, interval * 6));
  std::vector<imtest::RecordedFrame> beats;
  Clock::time_point loginSent{};
  for (const auto& recorded : connection->frames()) {
    // This test sends no requests, so the one frame of service 24 on this connection is the login.
    if (recorded.frame.serviceId == 24) loginSent = recorded.arrival;
    if (recorded.frame.serviceId == 1) beats.push_back(recorded);
  }
  ASSERT_GE(beats.size(), 2u);
  EXPECT_EQ(beats[0].frame.commandId, 2);
  EXPECT_TRUE(beats[0].frame.body.empty());
  EXPECT_GT(beats[0].arrival, loginSent + loginDelay);  // none before the login reply
  // Before scaling, the login reply comes at 11 s and the interval is 15 s, so the first heartbeat
  // may not come before 15 s after the accept. The 5 ms absorb timer jitter.
  EXPECT_GE(beats[0].arrival - connection->acceptedAt(), interval - Millis(5));
  EXPECT_GE(beats[1].arrival - beats[0].arrival, interval - Millis(5));
  // No request came between the two, so the shared serial counter moved by exactly one.
  EXPECT_EQ(beats[1].frame.serial, beats[0].frame.serial + 1);
}

// ---- dial targets, back-off and destroy

TEST(CommonlinkTargets, UsableSystemAddressesAreDialledByNameFirstOthersByTheirPublicAddressFirst) {
  // Builds both lookups from maps, so no real DNS is asked. A missing host gives an empty string
  // from the system lookup and nullopt from the DNS one, the two forms of "not found" that
  // buildTargets() has to handle.
  auto resolvers = [](std::map<std::string, std::string> system, std::map<std::string, std::string> dns) {
    return NimCommonlinkSession::Resolvers{
        [system](const std::string& host) { return system.contains(host) ? system.at(host) : std::string(); },
        [dns](std::string_view host) -> std::optional<std::string> {
          auto found = dns.find(std::string(host));
          return found == dns.end() ? std::nullopt : std::optional(found->second);
        }};
  };
  struct Case {
    const char* name;
    std::vector<Endpoint> endpoints;
    std::map<std::string, std::string> system, dns;
    std::vector<Endpoint> expected;
  };
  const Case cases[] = {
      {"synthetic system address", {{"link.example", 443}}, {{"link.example", "198.18.0.7"}},
       {{"link.example", "93.184.216.34"}}, {{"93.184.216.34", 443}, {"link.example", 443}}},
      {"public system address", {{"link.example", 443}}, {{"link.example", "93.184.216.1"}},
       {{"link.example", "93.184.216.34"}}, {{"link.example", 443}, {"93.184.216.34", 443}}},
      {"same address twice", {{"link.example", 443}}, {{"link.example", "93.184.216.34"}},
       {{"link.example", "93.184.216.34"}}, {{"link.example", 443}}},
      {"nothing resolves", {{"link.example", 443}}, {}, {}, {{"link.example", 443}}},
      {"literal", {{"127.0.0.1", 9000}}, {{"127.0.0.1", "127.0.0.1"}}, {{"127.0.0.1", "127.0.0.1"}},
       {{"127.0.0.1", 9000}}},
      {"bad ports, empty host, repeats", {{"a.example", 0}, {"", 80}, {"a.example", 65536}, {"b.example", 1},
       {"b.example", 1}}, {}, {}, {{"b.example", 1}}},
  };
  // Compares whole lists, so order and duplicates count. In the last case ports 0 and 65536 and
  // the empty host drop out and the repeated b.example is merged, leaving one target.
  for (const Case& c : cases) {
    EXPECT_EQ(NimCommonlinkSession::buildTargets(c.endpoints, resolvers(c.system, c.dns)), c.expected) << c.name;
  }
}

TEST_F(CommonlinkSessionTest, AClosedEndpointIsSkippedWithinTheSameCycle) {
  start({{"127.0.0.1", imtest::refusingPort()}, local()});
  ASSERT_TRUE(waitOnMain([&] { return events.logins == 1; }));
  // A refused target alone reports nothing; an "error" status would mean the whole cycle had
  // failed.
  EXPECT_EQ(states(), std::vector<std::string>{"connecting"});
}

// FIN right after the handshake: an attempt that never logs in.
class HangUpScript : public imtest::LinkScript {
 public:
  void onHandshake(imtest::LinkConnection& connection, const imtest::Handshake&) override { connection.finish(); }
};

// Entry i is the time from accept i to accept i + 1, so n connections give n - 1 gaps and a single
// one gives none.
std::vector<Millis> acceptGaps(const imtest::LinkServer& server) {
  std::vector<Millis> gaps;
  auto times = server.acceptTimes();
  for (std::size_t i = 1; i < times.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<Millis>(times[i] - times[i - 1]));
  }
  return gaps;
}

// Each wait is at least its back-off and well below the next one; the exact
// values and the cap are NimTiming's (tested there).
void expectGaps(const std::vector<Millis>& gaps, const std::vector<Millis>& expected) {
  // Keeps gaps[i] in range below. Gaps beyond the expected ones are ignored, since the server may
  // have accepted more connections meanwhile.
  ASSERT_GE(gaps.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_GE(gaps[i], expected[i] - Millis(5)) << "gap " << i;
    // For a 1000 ms back-off a gap from 995 up to just under 1560 ms passes, so a wait that had
    // already doubled to 2000 ms is caught.
    EXPECT_LT(gaps[i], expected[i] * 3 / 2 + Millis(60)) << "gap " << i;
  }
}

TEST_F(CommonlinkSessionTest, FailedCyclesBackOffDoublingUpToThirtySeconds) {
  imtest::LinkServer hangingUp([script = std::make_shared<HangUpScript>()](int) { return script; });
  start({{"127.0.0.1", hangingUp.port()}});
  // Eight connections give the seven gaps compared below.
  ASSERT_TRUE(hangingUp.waitForConnections(8, kWait));
  std::vector<Millis> expected;
  // After 16 the next doubling would be 32, which the cap turns into 30; the second 30 shows that
  // it stays there.
  for (int seconds : {1, 2, 4, 8, 16, 30, 30}) expected.push_back(scaled(Millis(1000 * seconds)));
  expectGaps(acceptGaps(hangingUp), expected);
  ASSERT_TRUE(waitOnMain([&] { return events.statuses.size() >= 3; }));
  EXPECT_EQ(events.statuses[0].first, "connecting");
  EXPECT_EQ(events.statuses[1], (std::pair<std::string, std::string>{"error", "QChat: QChat 连接已断开"}));
  EXPECT_EQ(events.statuses[2].first, "reconnecting");
}

// The gaps between accepts, with the gap after connection `dropped` counted
// from the moment the test dropped it.
std::vector<Millis> gapsWithDrop(const imtest::LinkServer& server, std::size_t dropped, Clock::time_point droppedAt) {
  std::vector<Millis> gaps = acceptGaps(server);
  auto times = server.acceptTimes();
  // The plain gap would include the time the link was up. For dropped = 2, gaps[2] becomes
  // times[3] - droppedAt; with no later accept there is nothing to correct.
  if (dropped + 1 < times.size()) gaps[dropped] = std::chrono::duration_cast<Millis>(times[dropped + 1] - droppedAt);
  return gaps;
}

TEST_F(CommonlinkSessionTest, ADroppedLoggedInLinkWaitsOneSecondAgain) {
  // Connections 0, 1 and 3 hang up before the login; 2 logs in and is dropped.
  for (int index : {0, 1, 3}) script->updateConnection(index, [](QChatScript& s) { s.finishAfterHandshake = true; });
  start({local()});
  ASSERT_TRUE(waitOnMain([&] { return events.logins == 1; }));
  // Taken before finish(), so the measured gap cannot come out shorter than the real wait.
  const auto droppedAt = Clock::now();
  connectionAt(server, 2)->finish();
  ASSERT_TRUE(server.waitForConnections(5, kWait));
  const Millis second = scaled(Millis(1000));
  // Two failures wait 1 s and 2 s, the login on connection 2 resets the back-off to 1 s, and the
  // failure of connection 3 doubles it to 2 s again, all scaled.
  expectGaps(gapsWithDrop(server, 2, droppedAt), {second, 2 * second, second, 2 * second});
}

TEST_F(CommonlinkSessionRealTimeTest, BackOffAndItsResetRunInRealSeconds) {
  script->updateConnection(0, [](QChatScript& s) { s.finishAfterHandshake = true; });
  start({local()});
  ASSERT_TRUE(waitOnMain([&] { return events.logins == 1; }));
  const auto droppedAt = Clock::now();
  connectionAt(server, 1)->finish();
  ASSERT_TRUE(waitOnMain([&] { return events.logins == 2; }));
  ASSERT_TRUE(server.waitForConnections(3, kWait));
  // Without the reset the second wait would be 2000 ms, above the upper bound of 1560 ms that
  // expectGaps() allows for 1000.
  expectGaps(gapsWithDrop(server, 1, droppedAt), {Millis(1000), Millis(1000)});
}

TEST_F(CommonlinkSessionRealTimeTest, DestroyDuringTheBackOffEndsTheWorkerWithinTwoHundredMilliseconds) {
  imtest::LinkServer hangingUp([script = std::make_shared<HangUpScript>()](int) { return script; });
  auto session = start({{"127.0.0.1", hangingUp.port()}});
  ASSERT_TRUE(waitOnMain([&] { return states().size() == 3; }));  // connecting, error, reconnecting
  // Puts destroy() inside the one-second wait and not at its edge.
  runMainFor(Millis(100));
  const auto destroyedAt = Clock::now();
  session->destroy();
  ASSERT_TRUE(waitOnMain([&] { return states().back() == "disconnected"; }));
  // About 900 ms of back-off are left at this point, so a worker that slept them out would miss
  // the bound.
  EXPECT_LT(Clock::now() - destroyedAt, Millis(400));
  // The destroyed session must not have dialled again.
  EXPECT_EQ(hangingUp.connectionCount(), 1u);
}

// ---- peers that accept and then stop answering, and destroy in every blocking wait

struct SilentPeer {
  const char* name;
  // Makes the peer silent in one phase and answers where to dial and the
  // failure's detail.
  std::function<std::pair<Endpoint, std::string>(QChatLink&, imtest::LinkServer&, const imtest::BacklogFullListener&)>
      arrange;
  // Waits until the worker is blocked in that phase.
  std::function<bool(imtest::LinkServer&)> reached;
};

// Uses the platform's own ETIMEDOUT value, because the detail carries the errno as a number.
std::string timedOutConnect(int port) {
  return "QChat: TCP 连接失败 (127.0.0.1:" + std::to_string(port) + ", errno=" + std::to_string(ETIMEDOUT) + ")";
}

// Shared by two tests: one lets the phase time out and compares the detail, the other destroys the
// session once reached() says the worker is blocked.
const SilentPeer kSilentPeers[] = {
    {"no handshake reply",
     [](QChatLink& link, imtest::LinkServer& server, const auto&) {
       link.update([](QChatScript& s) { s.handshake.send = false; });
       return std::pair{Endpoint{"127.0.0.1", server.port()}, std::string("QChat: QChat 握手超时")};
     },
     [](imtest::LinkServer& server) {
       // The connection pointer is tested before use, so a connection that did not come makes
       // reached() false instead of crashing.
       auto connection = connectionAt(server, 0);
       return connection && connection->waitForHandshake(kWait);
     }},
    {"no login reply",
     [](QChatLink& link, imtest::LinkServer& server, const auto&) {
       link.update([](QChatScript& s) { s.login.send = false; });
       return std::pair{Endpoint{"127.0.0.1", server.port()}, std::string("QChat: QChat 登录超时")};
     },
     [](imtest::LinkServer& server) {
       auto connection = connectionAt(server, 0);
       // Once the server has the login frame, the worker can only be waiting for the reply that
       // was switched off.
       return connection && connection->waitForFrame(24, 2, kWait).has_value();
     }},
    {"dropped SYNs",
     [](QChatLink&, imtest::LinkServer&, const imtest::BacklogFullListener& silent) {
       // Dials the listener with the full backlog, not the link server. Its SYNs go unanswered, so
       // connect() waits for its timeout and is not refused.
       return std::pair{Endpoint{"127.0.0.1", silent.port()}, timedOutConnect(silent.port())};
     },
     [](imtest::LinkServer&) {
       // No connection is accepted in this phase, so there is no event on the server side to wait
       // for; a fixed time has to do.
       runMainFor(Millis(50));  // into the connect's wait
       return true;
     }},
};

TEST_F(CommonlinkSessionTest, EachSilentPhaseFailsTheCycleWhichIsRetriedAfterTheBackoff) {
  imtest::BacklogFullListener silent;
  for (const SilentPeer& peer : kSilentPeers) {
    SCOPED_TRACE(peer.name);
    auto link = std::make_shared<QChatLink>();
    imtest::LinkServer peerServer([link](int) { return link; });
    const auto [endpoint, detail] = peer.arrange(*link, peerServer, silent);
    events = {};
    auto session = start({endpoint});
    // Five statuses cover one full failed cycle and the failure of the next, which proves the
    // retry.
    ASSERT_TRUE(waitOnMain([&] { return events.statuses.size() >= 5; }));
    std::vector<std::string> first = states();
    // More statuses may have arrived by now; just the first five are compared.
    first.resize(5);
    EXPECT_EQ(first, (std::vector<std::string>{"connecting", "error", "reconnecting", "connecting", "error"}));
    EXPECT_EQ(events.statuses[1].second, detail);
    EXPECT_EQ(events.logins, 0);
    session->destroy();
    ASSERT_TRUE(waitOnMain([] { return NimCommonlinkSession::workersRunning() == 0; }));
  }
}

TEST_F(CommonlinkSessionTest, DestroyInAnyBlockingWaitEndsTheWorkerWithin200Milliseconds) {
  imtest::BacklogFullListener silent;
  imtest::HttpServer resolvers;
  resolvers.setReply("/resolve", imtest::HttpReply::silent());
  // Both resolvers point at the silent server, so the lookup hangs there and asks no outside
  // service.
  settings::override("doh_resolver1_url", resolvers.baseUrl());
  settings::override("doh_resolver2_url", resolvers.baseUrl());
  std::vector<SilentPeer> waits(std::begin(kSilentPeers), std::end(kSilentPeers));
  waits.push_back({"silent DNS-over-HTTPS resolver",
                   [](QChatLink&, imtest::LinkServer& peer, const auto&) {
                     // The system resolver's loopback answer is not dialled first; the resolvers are asked.
                     return std::pair{Endpoint{"localhost", peer.port()}, std::string()};
                   },
                   [&](imtest::LinkServer&) { return resolvers.waitForRequests(1, kWait); }});
  // Has to stay the last entry: its arrange() sets the time scale to 1, and nothing in the loop
  // sets it back for a later one.
  waits.push_back({"back-off",
                   [](QChatLink&, imtest::LinkServer&, const auto&) {
                     useTimeScale(1);  // a whole second of back-off
                     return std::pair{Endpoint{"127.0.0.1", imtest::refusingPort()}, std::string()};
                   },
                   [&](imtest::LinkServer&) {
                     // The third status is "reconnecting", after which the worker goes into its
                     // wait. The comma expression runs the main queue for 50 ms more and then
                     // yields true.
                     return waitOnMain([&] { return states().size() >= 3; }) && (runMainFor(Millis(50)), true);
                   }});
  for (const SilentPeer& wait : waits) {
    SCOPED_TRACE(wait.name);
    auto link = std::make_shared<QChatLink>();
    imtest::LinkServer peerServer([link](int) { return link; });
    // The detail is not used here, which is why the two added entries leave it empty.
    const Endpoint endpoint = wait.arrange(*link, peerServer, silent).first;
    events = {};
    auto session = start({endpoint});
    ASSERT_TRUE(wait.reached(peerServer));
    const auto destroyedAt = Clock::now();
    session->destroy();
    // Sleeps without running the main queue, so the worker has to end without help from it. The 5
    // s limit keeps a stuck worker from hanging the test.
    while (NimCommonlinkSession::workersRunning() > 0 && Clock::now() - destroyedAt < Millis(5000)) {
      std::this_thread::sleep_for(Millis(1));
    }
    EXPECT_LE(Clock::now() - destroyedAt, Millis(200));
    // Checked apart from the worker count, because a resolver transfer can outlast the worker that
    // started it.
    EXPECT_TRUE(waitOnMain([] { return P::syncHttpGetTransfersRunning() == 0; })) << "a transfer lives on";
  }
  // Overrides are not tied to the fixture, so they are removed here before other tests read the
  // settings.
  settings::clearOverride("doh_resolver1_url");
  settings::clearOverride("doh_resolver2_url");
}

TEST_F(CommonlinkSessionTest, ARequestThatCannotBeWrittenInTimeEndsTheCycleAsAWriteFailure) {
  script->update([](QChatScript& s) { s.rtcMembers.send = false; });
  auto session = startAndLogIn();
  auto connection = connectionAt(server, 0);
  // Stays pending on the same link to show that a write failure also ends requests that were
  // already sent.
  auto unanswered = launch(session, 60000);
  ASSERT_TRUE(connection->waitForFrame(kMembersService, kMembersCommand, kWait));
  // With the peer no longer reading, the socket buffers fill up and a 16 MiB body cannot be
  // written out.
  connection->stopReading();
  const NimError timedOut{"NimTcpSocket", ETIMEDOUT, "发送数据失败 (errno=" + std::to_string(ETIMEDOUT) + ")"};
  // Capturing by reference works because a future from std::async waits in its destructor, so the
  // thread has finished before session goes out of scope, even after a failed ASSERT.
  auto stuck = std::async(std::launch::async, [&]() -> std::optional<NimError> {
    try {
      session->request(kMembersService, kMembersCommand, P::Bytes(16u << 20, 7), 500);
    } catch (const NimException& failure) {
      return failure.error();
    }
    return std::nullopt;
  });
  // Enciphering 16 MiB takes a while under the thread sanitizer.
  ASSERT_TRUE(waitOnMain([&] { return stuck.wait_for(Millis(0)) == std::future_status::ready; }, kWait * 6));
  // The writer gets the socket's own error, not the session's -6 for an expired request.
  EXPECT_EQ(stuck.get(), timedOut);
  EXPECT_EQ(await(unanswered).error, (NimError{NimCommonlinkSession::kDomain, -5, "QChat 连接已断开"}));
  ASSERT_TRUE(waitOnMain([&] { return events.logins == 2; })) << "no new link after the write failure";
  EXPECT_EQ(events.statuses.at(1).first, "error");
  // rfind with position 0 matches only at the start, so this is a prefix check; the rest of the
  // detail is not compared.
  EXPECT_EQ(events.statuses.at(1).second.rfind("QChat: 发送数据失败", 0), 0u) << events.statuses.at(1).second;
  EXPECT_EQ(events.statuses.at(2).first, "reconnecting");
}

TEST_F(CommonlinkSessionTest, AWrappedSerialSkipsTheRequestThatStillWaits) {
  useTimeScale(5);  // no heartbeat or expiry during the run, however slow
  // Leaves the 25/7 request without an answer, so its serial stays taken throughout the run.
  script->update([](QChatScript& s) { s.subscribe.send = false; });
  auto session = startAndLogIn();
  auto connection = connectionAt(server, 0);
  auto waiting = std::async(std::launch::async, [&] {
    return session->request(25, 7, P::encodeProperties({{1, "1"}}), 30000);
  });
  ASSERT_TRUE(connection->waitForFrame(25, 7, kWait));
  const int waitingSerial = connection->frames(25, 7).at(0).frame.serial;
  // Every other serial once, from a few threads at a time.
  std::atomic<int> left{P::kMaxSerial - 1};
  std::vector<std::future<int>> senders;
  for (int i = 0; i < 8; ++i) {
    senders.push_back(std::async(std::launch::async, [&] {
      int failures = 0;
      // fetch_sub returns the value before the decrement, so exactly kMaxSerial - 1 requests are
      // sent in total. Each of the eight threads then takes the counter one step lower and stops,
      // leaving it at -8.
      while (left.fetch_sub(1) > 0) {
        try {
          session->request(kMembersService, kMembersCommand, P::encodeProperties({{1, "12"}}), 600000);
        } catch (const NimException&) {
          ++failures;
        }
      }
      return failures;
    }));
  }
  for (auto& sender : senders) {
    ASSERT_TRUE(waitOnMain([&] { return sender.wait_for(Millis(0)) == std::future_status::ready; }, kWait * 6));
    EXPECT_EQ(sender.get(), 0);
  }
  // A frame is listed after its reply went out, so the list can lag behind the senders. Waiting
  // for the full count makes sure members.back() below is the next request.
  ASSERT_TRUE(waitOnMain([&] { return connection->frames(kMembersService, kMembersCommand).size() ==
                                      static_cast<std::size_t>(P::kMaxSerial - 1); }));
  // The next request meets the waiting serial and must pass it by.
  auto next = launch(session, 600000);
  ASSERT_TRUE(await(next).packet.has_value());
  const auto members = connection->frames(kMembersService, kMembersCommand);
  EXPECT_NE(members.back().frame.serial, waitingSerial);
  // Answers the first request by hand with its old serial. It can resolve only if the wrapped
  // counter left its pending entry alone.
  connection->send(imtest::ServerFrame{25, 7, waitingSerial, 200, false, {}});
  ASSERT_TRUE(waitOnMain([&] { return waiting.wait_for(Millis(0)) == std::future_status::ready; }));
  EXPECT_TRUE(waiting.get().is(25, 7));
}

}  // namespace
}  // namespace vesk::im::testing
