// The audio session's failure controls: which calls fail, and that a failed
// call changes nothing but the log.
#include <gtest/gtest.h>

#include "avfoundation/AVFoundationStandIn.h"
#include "foundation/NotificationCenter.h"

namespace {

using avfoundation::AVAudioSession;
using avfoundation::AVAudioSessionCategory;
using avfoundation::AVAudioSessionCategoryOptions;
using avfoundation::AVAudioSessionMode;
using avfoundation::AVAudioSessionSetActiveOptions;
namespace standin = avfoundation::standin;

// The session is one object for the whole process. Resetting it before and after each test keeps
// failure controls, category and call log from leaking into other tests.
class AudioSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { standin::resetAudioSession(); }
  void TearDown() override { standin::resetAudioSession(); }

  // Mixing is requested so that the options show up both in categoryOptions() and in the log text.
  foundation::Result<void> playback() {
    return session.setCategory(AVAudioSessionCategory::playback, AVAudioSessionMode::defaultMode,
                               AVAudioSessionCategoryOptions::mixWithOthers);
  }

  AVAudioSession& session = AVAudioSession::sharedInstance();
};

// The armed error is used up by one call. The refused setCategory leaves the category at
// soloAmbient, its value after a reset, and the same request succeeds the second time.
TEST_F(AudioSessionTest, TheNextCallFailsOnceAndChangesNothing) {
  const foundation::Error refused{"NSOSStatusErrorDomain", 1, "refused"};
  standin::failNextAudioSessionCall(refused);
  auto failed = playback();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), refused);
  EXPECT_EQ(session.category(), AVAudioSessionCategory::soloAmbient);

  EXPECT_TRUE(session.setActive(true).ok()) << "only the next call fails";
  EXPECT_TRUE(playback().ok());
  EXPECT_EQ(session.category(), AVAudioSessionCategory::playback);
  EXPECT_EQ(session.categoryOptions(), AVAudioSessionCategoryOptions::mixWithOthers);
  EXPECT_TRUE(standin::audioSessionIsActive());
  // The log keeps refused calls too, with "failed" at the end, and writes "none" when no options
  // are given.
  EXPECT_EQ(standin::audioSessionCalls(),
            (std::vector<std::string>{"setCategory playback defaultMode mixWithOthers failed", "setActive true none",
                                      "setCategory playback defaultMode mixWithOthers"}));
}

// Unlike the single failure, this control stays on through repeated attempts. The session was
// active before, so each refused deactivation must leave it active.
TEST_F(AudioSessionTest, EveryCallFailsUntilTheControlEnds) {
  ASSERT_TRUE(session.setActive(true).ok());
  // Without an argument the calls fail with a default error, the one audioSessionError() returns.
  standin::failEveryAudioSessionCall();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto failed = session.setActive(false, AVAudioSessionSetActiveOptions::notifyOthersOnDeactivation);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), standin::audioSessionError());
  }
  EXPECT_TRUE(standin::audioSessionIsActive());

  // Passing nullopt ends the control; leaving the argument out would switch it on.
  standin::failEveryAudioSessionCall(std::nullopt);
  EXPECT_TRUE(session.setActive(false, AVAudioSessionSetActiveOptions::notifyOthersOnDeactivation).ok());
  EXPECT_FALSE(standin::audioSessionIsActive());
  EXPECT_EQ(standin::audioSessionCalls().back(), "setActive false notifyOthersOnDeactivation");
  // One activation, three refused deactivations and one that worked make five entries.
  EXPECT_EQ(standin::audioSessionCalls().size(), 5u);
}

// Values are compared as std::uint64_t, since the user info holds typed values and a reader that
// expects another integer type would not find them.
TEST_F(AudioSessionTest, TheSystemsNotificationsCarryUnsignedValuesFromTheSharedSession) {
  using avfoundation::AVAudioSessionRouteChangeReason;
  auto& center = foundation::NotificationCenter::defaultCenter();
  std::vector<foundation::Notification> seen;
  std::vector<foundation::NotificationCenter::ObserverToken> tokens;
  for (std::string_view name :
       {avfoundation::AVAudioSessionInterruptionNotification, avfoundation::AVAudioSessionRouteChangeNotification,
        avfoundation::AVAudioSessionMediaServicesWereResetNotification}) {
    // The session is given as the sender to listen to, so only notifications posted in its name
    // arrive. No queue is given, and the checks below do not wait: delivery must be done when each
    // post returns.
    tokens.push_back(center.addObserver(std::string(name), &session, nullptr,
                                        [&](const foundation::Notification& posted) { seen.push_back(posted); }));
  }
  standin::postInterruptionBegan();
  standin::postInterruptionEnded(avfoundation::AVAudioSessionInterruptionOptions::shouldResume);
  standin::postRouteChange(AVAudioSessionRouteChangeReason::oldDeviceUnavailable);
  standin::postMediaServicesWereReset();
  // The blocks refer to the local vector, and the default center outlives this test, so the
  // observers have to go before it returns.
  for (auto token : tokens) center.removeObserver(token);

  using Info = foundation::UserInfo;
  const std::string type(avfoundation::AVAudioSessionInterruptionTypeKey);
  const std::string options(avfoundation::AVAudioSessionInterruptionOptionKey);
  const std::string reason(avfoundation::AVAudioSessionRouteChangeReasonKey);
  // Four posts under three names: the interruption is posted twice, as begun with type 1 and as
  // ended with type 0.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].userInfo, (Info{{type, std::uint64_t{1}}}));
  EXPECT_EQ(seen[1].userInfo, (Info{{type, std::uint64_t{0}}, {options, std::uint64_t{1}}}));
  EXPECT_EQ(seen[2].userInfo, (Info{{reason, std::uint64_t{2}}}));
  EXPECT_EQ(seen[3].name, avfoundation::AVAudioSessionMediaServicesWereResetNotification);
  EXPECT_TRUE(seen[3].userInfo.empty());
}

}  // namespace
