#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RtcFixture.h"
#include "foundation/FoundationStandIn.h"
#include "uikit/UIApplication.h"

namespace {

using jshost::Array;
using jshost::Dictionary;
using jshost::Value;
using ::testing::ElementsAre;
using vesk::testing::kTestSign;
using vesk::testing::RtcTest;

// Comes with E_STATE when a method that needs an engine is called without one.
constexpr const char* kNoEngine = "音视频引擎未初始化";

// Keeps the entries of all engines in one list, so that the order between a destroy and the next
// creation can be checked. The leading spaces matter: "e1 destroy" and "e1 destroyed" are told
// apart as whole last words, and settings such as "e1 enableCamera false" drop out.
std::vector<std::string> lifecycleCalls() {
  std::vector<std::string> lifecycle;
  for (const std::string& call : zego::standin::calls()) {
    if (call.find(" create ") != std::string::npos || call.ends_with(" destroy") || call.ends_with(" destroyed")) {
      lifecycle.push_back(call);
    }
  }
  return lifecycle;
}

// A usable app id is above zero and a usable sign is neither empty nor null. The case -0.5 is
// refused like -1.
TEST_F(RtcTest, CreateEngineRefusesMissingCredentials) {
  struct Case {
    Value appId;
    Value appSign;
  };
  // NaN and the infinities come from JavaScript: TalvixRtcBundleTest.
  const Case cases[] = {{0, kTestSign}, {-1, kTestSign}, {-0.5, kTestSign}, {1, ""}, {1, Value()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appId.toJson());
    expectRejected(rtc("createEngine", {c.appId, c.appSign, 3}), "E_PARAM", "无效的 ZEGO appId 或 appSign");
  }
  // The refusal comes before the engine is touched, so not even a failed creation is logged.
  EXPECT_TRUE(zego::standin::calls().empty());
}

// The fraction is cut off, not rounded: 123456.99 gives 123456. Above 32 bits the id stays at the
// largest value instead of wrapping, as 4294967296 would otherwise become 0.
TEST_F(RtcTest, CreateEngineTruncatesTheAppIdToThirtyTwoBits) {
  struct Case {
    double appId;
    const char* created;
  };
  const Case cases[] = {
      {1.9, "create appId=1 scenario=4"},
      {123456.99, "create appId=123456 scenario=4"},
      {4294967295.0, "create appId=4294967295 scenario=4"},
      {4294967296.0, "create appId=4294967295 scenario=4"},
      {1e20, "create appId=4294967295 scenario=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appId);
    int engine = createEngine(c.appId);
    EXPECT_EQ(callsOf(engine).front(), c.created);
    // Each round ends without an engine, so the next creation replaces nothing and its log starts
    // afresh.
    rtc("destroyEngine");
  }
}

// Scenarios 3, 5 and 8 reach the engine one higher, as 4, 6 and 9, and 2 gives 3. The cases -1, 0,
// 9 and 100 are not refused but become 3.
TEST_F(RtcTest, CreateEngineMapsScenarios) {
  const std::pair<std::int64_t, int> cases[] = {{-1, 3}, {0, 3}, {2, 3}, {3, 4}, {5, 6}, {8, 9}, {9, 3}, {100, 3}};
  for (const auto& [scenario, engineScenario] : cases) {
    SCOPED_TRACE(scenario);
    int engine = createEngine(7, scenario);
    EXPECT_EQ(callsOf(engine).front(), "create appId=7 scenario=" + std::to_string(engineScenario));
    rtc("destroyEngine");
  }
}

TEST_F(RtcTest, AppSignReachesTheEngineButNoLog) {
  int engine = createEngine();
  EXPECT_TRUE(zego::standin::hasAppSign(engine, kTestSign));
  for (const std::string& call : zego::standin::calls()) {
    EXPECT_EQ(call.find(kTestSign), std::string::npos) << "a logged call holds the app sign";
  }
}

// A new engine ends its creation with the microphone muted, the camera off and the sound on the
// speaker; JavaScript has to turn the devices on. The match is exact, so an added, dropped or
// moved setting fails here.
TEST_F(RtcTest, CreationAppliesTheFixedSettingsInOrder) {
  int engine = createEngine();
  EXPECT_THAT(
      callsOf(engine),
      ElementsAre("create appId=1 scenario=4", "stopPreview",
                  "setVideoConfig preset=4 capture=720x1280 encode=720x1280 fps=20 bitrate=1200", "useFrontCamera true",
                  "setVideoMirrorMode 0", "muteMicrophone true", "enableCamera false", "setAudioRouteToSpeaker true"));
}

TEST_F(RtcTest, FailedCreationRejectsAndLeavesNoEngine) {
  zego::standin::failNextCreate();
  expectRejected(rtc("createEngine", {1, kTestSign, 3}), "E_ZEGO_INIT", "初始化音视频引擎失败");
  EXPECT_TRUE(zego::standin::liveEngines().empty());
  // After the failure the module behaves as if no creation had been tried, and does not keep a
  // half-made engine.
  expectRejected(rtc("startPreview", {true}), "E_STATE", kNoEngine);
}

TEST_F(RtcTest, ReplacementDestroysTheOldEngineFirstAndCreatesAfterTheDestroyCompleted) {
  int first = createEngine();
  addView({{"streamRole", "local"}});
  rtc("loginRoom", {"r1", "u1", "Ann"});
  rtc("startPlayingStream", {"s1"});
  rtc("startPreview", {true});
  // Everything the setup caused must be logged before the log is cleared, or late entries would
  // mix with those of the replacement.
  settleEngine();
  zego::standin::clearCalls();
  zego::standin::holdDestroys(true);

  auto replacing = rtcLater("createEngine", {2, kTestSign, 3});
  EXPECT_FALSE(replacing->settled());
  // A replacement goes straight to the destroy, although a room, a stream and the preview are
  // active. The step-by-step stop is seen only with destroyEngine.
  EXPECT_THAT(zego::standin::calls(), ElementsAre("e1 destroy"));
  // The old engine is out of reach as soon as the replacement begins, even though its destroy has
  // not completed.
  expectRejected(rtc("startPreview", {true}), "E_STATE", kNoEngine);

  zego::standin::releaseDestroys();
  auto outcome = host_.await(replacing);
  // The wait can end without an outcome, so this must hold before the outcome is dereferenced.
  ASSERT_TRUE(outcome);
  expectResolved(*outcome, true);
  int second = zego::standin::lastEngine();
  EXPECT_THAT(lifecycleCalls(), ElementsAre("e1 destroy", "e1 destroyed", "e2 create appId=2 scenario=4"));
  EXPECT_EQ(callsOf(second).at(1), "stopPreview");
  // The local view is still in the window, but the preview is not carried over: the new engine
  // draws into no view until it is told to start.
  EXPECT_TRUE(drawnViews(second).empty());
  EXPECT_THAT(zego::standin::liveEngines(), ElementsAre(second));
  EXPECT_NE(first, second);
}

// Two creations in quick succession: each one waits for the destroy before
// it, so the engine made in between is destroyed too and never left unowned.
TEST_F(RtcTest, QuickSecondCreationWaitsAndLeavesOnlyOneEngine) {
  createEngine(1);
  zego::standin::holdDestroys(true);
  // rtcLater returns while the promise is still open, which lets both creations queue up behind
  // the held destroy of engine 1.
  auto second = rtcLater("createEngine", {2, kTestSign, 3});
  auto third = rtcLater("createEngine", {3, kTestSign, 3});
  EXPECT_FALSE(second->settled());
  EXPECT_FALSE(third->settled());

  zego::standin::releaseDestroys();
  // Releasing frees only the destroys held at that moment. Engine 1 goes, engine 2 is created, and
  // the third call at once destroys it again; that destroy is now the one being held.
  ASSERT_TRUE(host_.waitFor([] { return zego::standin::heldDestroys() == 1; }));
  // The second caller is told of success although its engine is already on its way out; only the
  // third creation still waits.
  EXPECT_TRUE(second->settled());
  EXPECT_FALSE(third->settled());
  zego::standin::releaseDestroys();
  auto outcome = host_.await(third);
  ASSERT_TRUE(outcome);
  expectResolved(*outcome, true);
  expectResolved(*second->outcome(), true);

  // No creation stands between a destroy and its completion, so two engines are not alive at once.
  EXPECT_THAT(lifecycleCalls(),
              ElementsAre("e1 create appId=1 scenario=4", "e1 destroy", "e1 destroyed", "e2 create appId=2 scenario=4",
                          "e2 destroy", "e2 destroyed", "e3 create appId=3 scenario=4"));
  EXPECT_THAT(zego::standin::liveEngines(), ElementsAre(3));
}

// A destroy while a replacement still waits for the old engine's destroy
// ends with no engine at all; the waiting creation is told it was cancelled.
TEST_F(RtcTest, DestroyWhileAReplacementWaitsCancelsTheReplacement) {
  createEngine();
  zego::standin::holdDestroys(true);
  auto replacing = rtcLater("createEngine", {2, kTestSign, 3});
  // This resolves while engine 1's destroy is still held, because the module has no engine of its
  // own at this point. The waiting creation is rejected in the same step.
  expectResolved(rtc("destroyEngine"), true);
  ASSERT_TRUE(replacing->settled());
  expectRejected(*replacing->outcome(), "E_CANCELLED", "音视频引擎已销毁");

  zego::standin::releaseDestroys();
  settleEngine();
  EXPECT_TRUE(zego::standin::liveEngines().empty());
  // Engine numbers count creations, so 1 shows that the cancelled creation did not run later, once
  // the held destroy was released.
  EXPECT_EQ(zego::standin::lastEngine(), 1);
  expectRejected(rtc("startPreview", {true}), "E_STATE", kNoEngine);
}

TEST_F(RtcTest, DestroyStopsEverythingInOrderAndResolvesFromTheCompletion) {
  int engine = startCall();
  rtcFireAndForget("setKeepScreenOn", {true});
  EXPECT_TRUE(uikit::UIApplication::shared().isIdleTimerDisabled());
  settleEngine();
  zego::standin::clearCalls();
  // Held so that the state between the request and its completion can be seen.
  zego::standin::holdDestroys(true);

  auto destroying = rtcLater("destroyEngine");
  EXPECT_FALSE(destroying->settled());
  // The screen may sleep as soon as the destroy is asked for, not only once it completes.
  EXPECT_FALSE(uikit::UIApplication::shared().isIdleTimerDisabled());
  // The list ends with "destroy" because the completion is held. The event handler is taken away
  // just before it. startCall plays s2 before s1, yet s1 is stopped first, so the order does not
  // follow the order of starting.
  EXPECT_THAT(callsOf(engine), ElementsAre("stopSoundLevelMonitor", "muteMicrophone true", "enableCamera false",
                                           "stopPublishing", "stopPreview", "stopPlaying s1", "stopPlaying s2",
                                           "logoutRoom r1", "setEventHandler none", "destroy"));

  zego::standin::releaseDestroys();
  auto outcome = host_.await(destroying);
  ASSERT_TRUE(outcome);
  expectResolved(*outcome, true);
  EXPECT_TRUE(zego::standin::liveEngines().empty());
}

// The screen setting does not depend on an engine: it can be switched on without one, and
// destroyEngine resets it even when there is nothing to destroy.
TEST_F(RtcTest, DestroyWithoutEngineResolvesAndLetsTheScreenSleep) {
  rtcFireAndForget("setKeepScreenOn", {true});
  EXPECT_TRUE(uikit::UIApplication::shared().isIdleTimerDisabled());
  expectResolved(rtc("destroyEngine"), true);
  EXPECT_FALSE(uikit::UIApplication::shared().isIdleTimerDisabled());
}

TEST_F(RtcTest, LogoutStopsStreamsPreviewAndPublishingThenLeavesTheGivenRooms) {
  const std::pair<const char*, const char*> cases[] = {{"r1", "logoutRoom r1"}, {"", "logoutAllRooms"}};
  for (const auto& [roomId, logout] : cases) {
    SCOPED_TRACE(logout);
    // Each round needs its own engine, as the round before ended with destroyEngine.
    int engine = startCall();
    rtc("startPreview", {true});
    zego::standin::clearCalls();

    expectResolved(rtc("logoutRoom", {roomId}), true);
    // Unlike in a destroy, the played streams stop first and publishing last. A room id leaves
    // that room, an empty one leaves all rooms.
    EXPECT_THAT(callsOf(engine),
                ElementsAre("stopPlaying s1", "stopPlaying s2", "stopPreview", "stopPublishing", logout));

    // Nothing is left for the destroy to stop or leave.
    zego::standin::clearCalls();
    rtc("destroyEngine");
    // The engine outlives the logout. The played streams and the room are forgotten, so no
    // "stopPlaying" or "logoutRoom" follows, while "stopPublishing" and "stopPreview" are sent
    // again regardless.
    EXPECT_THAT(callsOf(engine),
                ElementsAre("stopSoundLevelMonitor", "muteMicrophone true", "enableCamera false", "stopPublishing",
                            "stopPreview", "setEventHandler none", "destroy", "destroyed"));
  }
}

TEST_F(RtcTest, LoginRoomChecksIdsAndDefaultsTheUserName) {
  // The room id is empty here as well, so E_STATE shows that the engine is checked before the ids.
  expectRejected(rtc("loginRoom", {"", "u1", "Ann"}), "E_STATE", kNoEngine);
  int engine = createEngine();
  struct Case {
    Array args;
    const char* login;  // null: refused
  };
  const Case cases[] = {
      {{"r1", "u1", "Ann"}, "loginRoom r1 user=u1 name=Ann userStatusNotify=true"},
      {{"r1", "u1", ""}, "loginRoom r1 user=u1 name=u1 userStatusNotify=true"},
      {{"r1", "u1", Value()}, "loginRoom r1 user=u1 name=u1 userStatusNotify=true"},
      {{"", "u1", "Ann"}, nullptr},
      {{"r1", "", "Ann"}, nullptr},
  };
  // An empty or null user name is replaced by the user id, so "u1" appears twice in the login. An
  // empty room or user id is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(Value(c.args).toJson());
    zego::standin::clearCalls();
    auto outcome = rtc("loginRoom", c.args);
    if (c.login) {
      expectResolved(outcome, true);
      EXPECT_THAT(callsOf(engine), ElementsAre(c.login));
    } else {
      expectRejected(outcome, "E_PARAM", "缺少有效的房间或用户标识");
      // A refused login leaves no trace in the engine's log.
      EXPECT_TRUE(callsOf(engine).empty());
    }
  }
}

// Starting needs an engine, while stopping what cannot be running counts as done.
// startPlayingStream looks at the stream id first: without an engine "" gives E_PARAM and "s1"
// gives E_STATE.
TEST_F(RtcTest, WithoutEngineStartsAreRefusedAndStopsResolve) {
  struct Case {
    const char* method;
    Array args;
    Value resolved;  // null: rejected with the code below
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"startPreview", {true}, Value(), "E_STATE", kNoEngine},
      {"loginRoom", {"r1", "u1", "Ann"}, Value(), "E_STATE", kNoEngine},
      {"startPublishingStream", {"p1"}, Value(), "E_STATE", kNoEngine},
      {"startPlayingStream", {"s1"}, Value(), "E_STATE", kNoEngine},
      {"startPlayingStream", {""}, Value(), "E_PARAM", "缺少有效的 streamId"},
      {"stopPreview", {}, true, "", ""},
      {"stopPublishingStream", {}, true, "", ""},
      {"stopPlayingStream", {"s1"}, true, "", ""},
      {"stopPlayingStream", {""}, true, "", ""},
      {"logoutRoom", {"r1"}, true, "", ""},
      {"getAudioRoute", {}, "unknown", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto outcome = rtc(c.method, c.args);
    // Null can mark a rejection because no method in the table resolves with null.
    if (c.resolved.isNull()) {
      expectRejected(outcome, c.code, c.message);
    } else {
      expectResolved(outcome, c.resolved);
    }
  }
  // These calls are made without looking at an outcome, so the empty log at the end is what shows
  // that they did nothing.
  for (const char* method : {"muteMicrophone", "enableCamera", "useFrontCamera", "setAudioRouteToSpeaker"}) {
    rtcFireAndForget(method, {true});
  }
  rtcFireAndForget("mutePlayStreamAudio", {"s1", true});
  rtcFireAndForget("startSoundLevelMonitor", {500});
  rtcFireAndForget("stopSoundLevelMonitor");
  EXPECT_TRUE(zego::standin::calls().empty());
}

TEST_F(RtcTest, EmptyStreamIdsAreRefusedOrIgnoredWithAnEngine) {
  int engine = createEngine();
  zego::standin::clearCalls();
  expectRejected(rtc("startPlayingStream", {""}), "E_PARAM", "缺少有效的 streamId");
  expectResolved(rtc("stopPlayingStream", {""}), true);
  expectResolved(rtc("startPublishingStream", {""}), true);
  // An empty id is handled differently by each method: playing refuses it, stopping ignores it,
  // and publishing passes it on, which leaves the trailing space in this entry.
  EXPECT_THAT(callsOf(engine), ElementsAre("startPublishing "));
}

// Monitor intervals are kept within 100 to 3000: -7 and 50 become 100, 1500 stays, 5000 becomes
// 3000. mutePlayStreamAudio passes an empty stream id on, hence the two spaces in its entry.
TEST_F(RtcTest, PassesDeviceSwitchesAndClampedMonitorIntervalsToTheEngine) {
  int engine = createEngine();
  struct Case {
    const char* method;
    Array args;
    const char* call;
  };
  const Case cases[] = {
      {"muteMicrophone", {false}, "muteMicrophone false"},
      {"mutePlayStreamAudio", {"s9", true}, "mutePlayStreamAudio s9 true"},
      {"mutePlayStreamAudio", {"", false}, "mutePlayStreamAudio  false"},
      {"enableCamera", {true}, "enableCamera true"},
      {"useFrontCamera", {false}, "useFrontCamera false"},
      {"setAudioRouteToSpeaker", {false}, "setAudioRouteToSpeaker false"},
      {"startSoundLevelMonitor", {-7}, "startSoundLevelMonitor 100"},
      {"startSoundLevelMonitor", {50}, "startSoundLevelMonitor 100"},
      {"startSoundLevelMonitor", {100}, "startSoundLevelMonitor 100"},
      {"startSoundLevelMonitor", {1500}, "startSoundLevelMonitor 1500"},
      {"startSoundLevelMonitor", {3000}, "startSoundLevelMonitor 3000"},
      {"startSoundLevelMonitor", {5000}, "startSoundLevelMonitor 3000"},
      {"stopSoundLevelMonitor", {}, "stopSoundLevelMonitor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    zego::standin::clearCalls();
    rtcFireAndForget(c.method, c.args);
    // Exactly one entry per call, so a switch has no side effects on other settings.
    EXPECT_THAT(callsOf(engine), ElementsAre(c.call));
  }
  for (const auto& [mirror, mode] :
       {std::pair{true, "setVideoMirrorMode 0"}, std::pair{false, "setVideoMirrorMode 2"}}) {
    zego::standin::clearCalls();
    expectResolved(rtc("startPreview", {mirror}), true);
    // The mirror mode is set before anything else startPreview does; true gives mode 0 and false
    // gives mode 2.
    EXPECT_EQ(callsOf(engine).front(), mode);
  }
}

TEST_F(RtcTest, NamesAudioRoutesForTheAnswerAndTheEvent) {
  createEngine();
  // Without a listener the events would be dropped and the loop would find none.
  host_.listen("TalvixRtc", "TalvixRtc:audioRouteChange");
  const std::pair<int, const char*> cases[] = {{0, "speaker"}, {1, "headphone"}, {2, "bluetooth"}, {3, "receiver"},
                                               {4, "usb"},     {5, "airplay"},   {6, "unknown"},   {-1, "unknown"}};
  for (const auto& [number, name] : cases) {
    SCOPED_TRACE(number);
    const int route = number;
    // Serves getAudioRoute only; the event carries its own number in the callback. Both must end
    // in the same name, and numbers outside 0 to 5 become "unknown".
    zego::standin::setAudioRoute(route);
    expectResolved(rtc("getAudioRoute"), name);
    host_.clearEvents();
    zego::standin::fire(zego::standin::lastEngine(), [route](zego::EventHandler& h) { h.onAudioRouteChange(route); });
    settleEngine();
    ASSERT_EQ(host_.events().size(), 1u);
    EXPECT_EQ(host_.events()[0].body, Value(Dictionary{{"route", name}}));
  }
}

TEST_F(RtcTest, TurnsEngineCallbacksIntoEvents) {
  int engine = createEngine();
  // One listener is enough for the whole table, although it names just one event: delivery depends
  // on whether the module has listeners, not on which names they asked for.
  host_.listen("TalvixRtc", "TalvixRtc:debugError");
  struct Case {
    std::function<void(zego::EventHandler&)> callback;
    const char* name;
    Dictionary body;
  };
  const zego::Stream full{"s1", "u1", "Ann", "{\"k\":1}"};
  // A stream with nothing filled in; its four fields must arrive as empty strings and not be left
  // out.
  const zego::Stream absent{};
  const Case cases[] = {
      {[](auto& h) { h.onDebugError(-5, "loginRoom", "bad"); },
       "TalvixRtc:debugError",
       {{"errorCode", -5}, {"funcName", "loginRoom"}, {"info", "bad"}}},
      {[](auto& h) { h.onDebugError(7, std::nullopt, std::nullopt); },
       "TalvixRtc:debugError",
       {{"errorCode", 7}, {"funcName", ""}, {"info", ""}}},
      {[](auto& h) { h.onRoomStateUpdate(1, 1002, "{\"x\":1}", "r1"); },
       "TalvixRtc:roomStateUpdate",
       {{"roomId", "r1"}, {"state", 1}, {"errorCode", 1002}}},
      {[](auto& h) { h.onRoomStateUpdate(0, 0, std::nullopt, std::nullopt); },
       "TalvixRtc:roomStateUpdate",
       {{"roomId", ""}, {"state", 0}, {"errorCode", 0}}},
      {[&](auto& h) {
         // Captures the two streams by reference, so it has to run inside this test; settleEngine
         // in the loop makes sure of that. The "{}" passed along does not appear in the event.
         h.onRoomStreamUpdate(0, {full, absent}, "{}", "r1");
       },
       "TalvixRtc:roomStreamUpdate",
       {{"roomId", "r1"},
        {"updateType", 0},
        {"streamList",
         Array{Dictionary{{"streamId", "s1"}, {"userId", "u1"}, {"userName", "Ann"}, {"extraInfo", "{\"k\":1}"}},
               Dictionary{{"streamId", ""}, {"userId", ""}, {"userName", ""}, {"extraInfo", ""}}}}}},
      {[](auto& h) { h.onRoomStreamUpdate(1, {}, std::nullopt, "r2"); },
       "TalvixRtc:roomStreamUpdate",
       {{"roomId", "r2"}, {"updateType", 1}, {"streamList", Array{}}}},
      {[](auto& h) { h.onPublisherStateUpdate(2, 0, "{}", "p1"); },
       "TalvixRtc:publisherStateUpdate",
       {{"streamId", "p1"}, {"state", 2}, {"errorCode", 0}}},
      {[](auto& h) { h.onPlayerStateUpdate(0, 1004, std::nullopt, std::nullopt); },
       "TalvixRtc:playerStateUpdate",
       {{"streamId", ""}, {"state", 0}, {"errorCode", 1004}}},
      {[](auto& h) { h.onCapturedSoundLevelUpdate(37.5); }, "TalvixRtc:capturedSoundLevel", {{"soundLevel", 37.5}}},
      {[](auto& h) { h.onCapturedSoundLevelUpdate(std::nullopt); },
       "TalvixRtc:capturedSoundLevel",
       {{"soundLevel", 0}}},
      {[](auto& h) { h.onPublisherCapturedVideoFirstFrame(0); }, "TalvixRtc:publisherFirstFrame", {{"channel", 0}}},
      {[](auto& h) { h.onPlayerRecvVideoFirstFrame("s1"); }, "TalvixRtc:playerFirstFrame", {{"streamId", "s1"}}},
      {[](auto& h) { h.onPlayerRecvVideoFirstFrame(std::nullopt); }, "TalvixRtc:playerFirstFrame", {{"streamId", ""}}},
      {[](auto& h) {
         // Sizes lose their fraction, 720.9 by 1280.2 becoming 720 by 1280, and the channel is not
         // passed on. The stream id is empty for the local role.
         h.onPublisherVideoSizeChanged({720.9, 1280.2}, 1);
       },
       "TalvixRtc:videoSizeChanged",
       {{"role", "local"}, {"streamId", ""}, {"width", 720}, {"height", 1280}}},
      {[](auto& h) {
         h.onPlayerVideoSizeChanged({360.5, 640.99}, "s1");
       },
       "TalvixRtc:videoSizeChanged",
       {{"role", "remote"}, {"streamId", "s1"}, {"width", 360}, {"height", 640}}},
      {[](auto& h) { h.onLocalDeviceExceptionOccurred(3, 1, "cam0"); },
       "TalvixRtc:localDeviceException",
       {{"exceptionType", 3}, {"deviceType", 1}, {"deviceId", "cam0"}}},
      {[](auto& h) { h.onLocalDeviceExceptionOccurred(0, 2, std::nullopt); },
       "TalvixRtc:localDeviceException",
       {{"exceptionType", 0}, {"deviceType", 2}, {"deviceId", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clearEvents();
    zego::standin::fire(engine, c.callback);
    settleEngine();
    // Checked before the first event is read, and it also shows that a callback raises no second
    // event.
    ASSERT_EQ(host_.events().size(), 1u);
    EXPECT_EQ(host_.events()[0].name, c.name);
    EXPECT_EQ(host_.events()[0].body, Value(c.body)) << host_.events()[0].body.toJson();
  }
}

TEST_F(RtcTest, EventsAreDroppedWhileNobodyListens) {
  int engine = createEngine();
  auto raise = [engine] {
    zego::standin::fire(engine, [](zego::EventHandler& h) { h.onPlayerRecvVideoFirstFrame("s1"); });
  };
  // Nobody listens yet. The event is dropped for good and not kept for a later listener, which is
  // why the count after listening is 1 and not 2.
  raise();
  settleEngine();
  EXPECT_TRUE(host_.events().empty());

  host_.listen("TalvixRtc", "TalvixRtc:playerFirstFrame");
  raise();
  settleEngine();
  EXPECT_EQ(host_.eventsNamed("TalvixRtc:playerFirstFrame").size(), 1u);

  // The listener goes away after the event left the engine thread but
  // before the main queue delivers it.
  raise();
  // Waits for the engine thread only. settleEngine would also run the main queue and deliver the
  // event before the listener is gone.
  zego::standin::waitIdle();
  host_.bridge().removeListeners("TalvixRtc", 1);
  // An empty synchronous block returns once the method queue has run what was put on it earlier,
  // so the removal is complete before the main queue gets its turn.
  host_.bridge().module("TalvixRtc")->methodQueue->sync([] {});
  settleEngine();
  // Still the one event from before: listeners are checked again at delivery, not just when the
  // callback arrives.
  EXPECT_EQ(host_.eventsNamed("TalvixRtc:playerFirstFrame").size(), 1u);
}

TEST_F(RtcTest, RoomsAndStreamsAnswerWithStateEvents) {
  createEngine();
  host_.listen("TalvixRtc", "TalvixRtc:roomStateUpdate");
  rtc("loginRoom", {"r1", "u1", "Ann"});
  rtc("startPublishingStream", {"p1"});
  rtc("startPlayingStream", {"s1"});
  // Publishing and playing each report twice, and the second report is the one compared below,
  // with state 2. Reading it earlier could find only the first.
  ASSERT_TRUE(host_.waitForEvents("TalvixRtc:playerStateUpdate", 2));
  ASSERT_TRUE(host_.waitForEvents("TalvixRtc:publisherStateUpdate", 2));
  EXPECT_EQ(host_.eventsNamed("TalvixRtc:roomStateUpdate").at(0).body,
            Value(Dictionary{{"roomId", "r1"}, {"state", 2}, {"errorCode", 0}}));
  EXPECT_EQ(host_.eventsNamed("TalvixRtc:publisherStateUpdate").at(1).body,
            Value(Dictionary{{"streamId", "p1"}, {"state", 2}, {"errorCode", 0}}));
  EXPECT_EQ(host_.eventsNamed("TalvixRtc:playerStateUpdate").at(1).body,
            Value(Dictionary{{"streamId", "s1"}, {"state", 2}, {"errorCode", 0}}));
}

using avfoundation::AVAuthorizationStatus;
using avfoundation::AVMediaType;

TEST_F(RtcTest, PermissionsAnswerEveryCombinationWithItsMessage) {
  struct Case {
    bool camera;
    bool microphone;
    const char* message;
  };
  const Case cases[] = {
      {true, true, ""},
      {true, false, "请在系统设置中授予麦克风权限后再进入云握手"},
      {false, true, "请在系统设置中授予相机权限后再进入云握手"},
      {false, false, "请在系统设置中授予相机和麦克风权限后再进入云握手"},
  };
  auto status = [](bool granted) {
    return granted ? AVAuthorizationStatus::authorized : AVAuthorizationStatus::denied;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // With both answers already decided no prompt comes up. That matters because rtc waits for the
    // outcome and nothing in this test answers a prompt.
    avfoundation::standin::setStatus(AVMediaType::video, status(c.camera));
    avfoundation::standin::setStatus(AVMediaType::audio, status(c.microphone));
    // "granted" needs both permissions, and the message names just the missing ones, empty when
    // there are none. Bluetooth is reported as granted in every case.
    expectResolved(rtc("requestPermissions"), Dictionary{{"granted", c.camera && c.microphone},
                                                         {"cameraGranted", c.camera},
                                                         {"micGranted", c.microphone},
                                                         {"bluetoothGranted", true},
                                                         {"message", c.message}});
  }
}

TEST_F(RtcTest, PermissionsAskTheMicrophoneAfterTheCameraEvenWhenItIsRefused) {
  auto asking = rtcLater("requestPermissions");
  ASSERT_TRUE(host_.waitFor([] { return avfoundation::standin::pendingRequests(AVMediaType::video) == 1; }));
  // The second prompt must not be raised while the first is open.
  EXPECT_EQ(avfoundation::standin::pendingRequests(AVMediaType::audio), 0u);

  avfoundation::standin::answer(AVMediaType::video, false);
  // A refused camera already settles that "granted" will be false, but the microphone is asked for
  // all the same so that its own answer can be reported.
  ASSERT_TRUE(host_.waitFor([] { return avfoundation::standin::pendingRequests(AVMediaType::audio) == 1; }));
  EXPECT_FALSE(asking->settled());

  avfoundation::standin::answer(AVMediaType::audio, true);
  auto outcome = host_.await(asking);
  ASSERT_TRUE(outcome);
  expectResolved(*outcome, Dictionary{{"granted", false},
                                      {"cameraGranted", false},
                                      {"micGranted", true},
                                      {"bluetoothGranted", true},
                                      {"message", "请在系统设置中授予相机权限后再进入云握手"}});
}

// The app answers prompts through the shared prompt answer; tests otherwise
// answer them one by one.
TEST_F(RtcTest, PermissionsFollowTheAppsPromptAnswer) {
  using foundation::standin::PromptAnswer;
  for (PromptAnswer answer : {PromptAnswer::grant, PromptAnswer::deny}) {
    bool granted = answer == PromptAnswer::grant;
    SCOPED_TRACE(granted);
    // Without this the second round would find the answers of the first already stored and would
    // not ask again.
    avfoundation::standin::reset();
    foundation::standin::setPermissionPromptAnswer(answer);
    expectResolved(rtc("requestPermissions"),
                   Dictionary{{"granted", granted},
                              {"cameraGranted", granted},
                              {"micGranted", granted},
                              {"bluetoothGranted", true},
                              {"message", granted ? "" : "请在系统设置中授予相机和麦克风权限后再进入云握手"}});
    // The answer is also kept as the device's status, not only reported in the promise.
    EXPECT_EQ(avfoundation::AVCaptureDevice::authorizationStatus(AVMediaType::audio),
              granted ? AVAuthorizationStatus::authorized : AVAuthorizationStatus::denied);
  }
  // The fixture does not restore this setting itself. Left in place, it would answer the prompts
  // that other tests expect to find pending.
  foundation::standin::setPermissionPromptAnswer(PromptAnswer::none);
}

}  // namespace
