// Remote commands as the system sends them: on the main thread, to enabled
// commands only, every handler answering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "avfoundation/AVAudioSessionStandIn.h"
#include "dispatch/Dispatch.h"
#include "mediaplayer/MPMediaItemArtwork.h"
#include "mediaplayer/MPVolumeView.h"
#include "mediaplayer/MediaPlayerStandIn.h"
#include "uikit/UIControl.h"

namespace {

using namespace std::chrono_literals;
using mediaplayer::MPRemoteCommandEvent;
using Status = mediaplayer::MPRemoteCommandHandlerStatus;

class RemoteCommandTest : public ::testing::Test {
 protected:
  // The command center is shared and the handlers capture test locals by reference. Resetting on
  // both sides gives each test fresh commands and leaves no handler behind that points to a
  // finished test.
  void SetUp() override { mediaplayer::standin::resetRemoteCommands(); }
  void TearDown() override { mediaplayer::standin::resetRemoteCommands(); }

  // Bound when the fixture is built, before SetUp runs, so the reset has to empty this same object
  // and not replace it.
  mediaplayer::MPRemoteCommandCenter& center = mediaplayer::MPRemoteCommandCenter::shared();
};

TEST_F(RemoteCommandTest, FiringAnswersEveryHandlersStatusInOrder) {
  auto& seek = center.changePlaybackPositionCommand();
  std::vector<std::optional<double>> positions;
  seek.addTarget([&](const MPRemoteCommandEvent& event) {
    EXPECT_EQ(event.command, &seek);
    positions.push_back(event.positionTime);
    // The status depends on the event, so the test can tell a position of 83.5 from none at all.
    return event.positionTime ? Status::success : Status::commandFailed;
  });
  auto second = seek.addTarget([](const MPRemoteCommandEvent&) { return Status::noSuchContent; });

  // After a reset the command is disabled, and adding targets doesn't enable it.
  EXPECT_TRUE(mediaplayer::standin::fire(seek, 83.5).empty()) << "a disabled command reaches no handler";
  seek.setEnabled(true);
  EXPECT_EQ(mediaplayer::standin::fire(seek, 83.5), (std::vector{Status::success, Status::noSuchContent}));
  EXPECT_EQ(mediaplayer::standin::fire(seek), (std::vector{Status::commandFailed, Status::noSuchContent}));
  // Just two entries for three sends so far: the one made while disabled never ran the handler.
  EXPECT_EQ(positions, (std::vector<std::optional<double>>{83.5, std::nullopt}));

  seek.removeTarget(second);
  seek.removeTarget(second);  // unknown by now: ignored
  EXPECT_EQ(mediaplayer::standin::fire(seek, 1.0), std::vector{Status::success});
  EXPECT_TRUE(mediaplayer::standin::fire(center.playCommand()).empty()) << "commands keep targets apart";
}

TEST_F(RemoteCommandTest, AHandlerMayRemoveItselfWhileTheCommandIsSent) {
  auto& play = center.playCommand();
  play.setEnabled(true);
  // Declared ahead of addTarget because the handler needs its own token. It is captured by
  // reference, so the handler sees the value assigned once addTarget has returned.
  mediaplayer::MPRemoteCommandTarget self;
  self = play.addTarget([&](const MPRemoteCommandEvent&) {
    play.removeTarget(self);
    return Status::success;
  });
  play.addTarget([](const MPRemoteCommandEvent&) { return Status::deviceNotFound; });
  // The first handler removes itself during this send, yet the second must still be called and
  // both statuses returned. The removal shows only from the next send on.
  EXPECT_EQ(mediaplayer::standin::fire(play), (std::vector{Status::success, Status::deviceNotFound}));
  EXPECT_EQ(mediaplayer::standin::fire(play), std::vector{Status::deviceNotFound});
  EXPECT_EQ(mediaplayer::standin::targetCount(play), 1u);
}

TEST_F(RemoteCommandTest, ACommandFiredFromAnotherThreadRunsOnTheMainThread) {
  auto& next = center.nextTrackCommand();
  next.setEnabled(true);
  next.addTarget(
      [](const MPRemoteCommandEvent&) { return dispatch::isMainThread() ? Status::success : Status::commandFailed; });
  std::atomic<bool> done = false;
  std::vector<Status> statuses;
  // fire returns the handler's status, so it has to wait for the main thread. The send therefore
  // needs a thread of its own while this one runs the main queue; joining before runMainUntil
  // would leave both waiting for each other.
  std::thread system([&] {
    statuses = mediaplayer::standin::fire(next);
    // Set after statuses is written, so once done reads true the result is complete. The join
    // before the comparison also orders the two threads.
    done = true;
  });
  EXPECT_TRUE(dispatch::runMainUntil([&] { return done.load(); }, 30s));
  system.join();
  EXPECT_EQ(statuses, std::vector{Status::success});
}

TEST(VolumeView, ItsSliderSetsTheOutputVolumeWhenLetGo) {
  avfoundation::standin::resetAudioSession();
  mediaplayer::MPVolumeView volume({0, 0, 100, 20});
  EXPECT_TRUE(volume.showsRouteButton());
  ASSERT_EQ(volume.subviews().size(), 1u);
  // The volume view owns the slider, and this pointer is good only as long as the view. The cast
  // gives null if the subview is something else.
  auto* slider = dynamic_cast<uikit::UISlider*>(volume.subviews()[0].get());
  ASSERT_TRUE(slider);
  // Neither a new value nor valueChanged may move the output volume from the 0.5 it has after the
  // reset; only touchUpInside applies the slider's value. 0.25 and 0.5 are exact in binary, so the
  // floats can be compared for equality.
  slider->setValue(0.25f);
  EXPECT_EQ(avfoundation::AVAudioSession::sharedInstance().outputVolume(), 0.5f);
  slider->sendActions(uikit::UIControlEvent::valueChanged);
  EXPECT_EQ(avfoundation::AVAudioSession::sharedInstance().outputVolume(), 0.5f);
  slider->sendActions(uikit::UIControlEvent::touchUpInside);
  EXPECT_EQ(avfoundation::AVAudioSession::sharedInstance().outputVolume(), 0.25f);
  avfoundation::standin::resetAudioSession();
}

TEST(VolumeView, AControlShapesTheNextViewsSliders) {
  using mediaplayer::standin::VolumeSliders;
  // Counts direct subviews only. That is why the nested layout gives 0 here, with its one slider
  // found a level further down.
  auto sliderCount = [](const uikit::UIView& view) {
    int count = 0;
    for (const auto& subview : view.subviews()) count += dynamic_cast<uikit::UISlider*>(subview.get()) ? 1 : 0;
    return count;
  };
  const std::pair<VolumeSliders, int> cases[] = {
      {VolumeSliders::none, 0}, {VolumeSliders::two, 2}, {VolumeSliders::nested, 0}};
  for (const auto& [sliders, direct] : cases) {
    // Has to come before the view is made, as the setting shapes views built after it.
    mediaplayer::standin::setVolumeSliders(sliders);
    mediaplayer::MPVolumeView volume({});
    EXPECT_EQ(sliderCount(volume), direct) << static_cast<int>(sliders);
    if (sliders == VolumeSliders::nested) {
      ASSERT_EQ(volume.subviews().size(), 1u);
      EXPECT_EQ(sliderCount(*volume.subviews()[0]), 1);
    }
  }
  // The reset brings back the usual layout with one slider, which the other volume test also
  // counts on.
  mediaplayer::standin::resetVolumeViews();
  EXPECT_EQ(sliderCount(mediaplayer::MPVolumeView({})), 1);
}

}  // namespace

namespace {

// The development runner's echo: one line a publish, only while turned on.
TEST(NowPlayingEcho, PrintsEachPublishWhileOn) {
  auto& center = mediaplayer::MPNowPlayingInfoCenter::defaultCenter();
  // The duration is left out on purpose of the check: it must print as a dash. The artwork prints
  // as its size, 600x300, with no handler behind it to supply a picture.
  mediaplayer::NowPlayingInfo info = {
      {std::string(mediaplayer::MPMediaItemPropertyTitle), std::string("Song")},
      {std::string(mediaplayer::MPNowPlayingInfoPropertyPlaybackRate), 1.5},
      {std::string(mediaplayer::MPNowPlayingInfoPropertyElapsedPlaybackTime), 42.0},
      {std::string(mediaplayer::MPNowPlayingInfoPropertyIsLiveStream), true},
      {std::string(mediaplayer::MPMediaItemPropertyArtwork),
       std::make_shared<mediaplayer::MPMediaItemArtwork>(coreimage::CGSize{600, 300}, nullptr)},
  };
  ::testing::internal::CaptureStdout();
  // Four publishes follow, but only the two made while the echo is on may print. This first one
  // and the last frame them, to show that nothing is printed before or after, nor caught up on
  // when the echo starts.
  center.setNowPlayingInfo(info);
  mediaplayer::standin::echoPublishes(true);
  center.setNowPlayingInfo(info);
  center.setNowPlayingInfo(std::nullopt);
  mediaplayer::standin::echoPublishes(false);
  center.setNowPlayingInfo(info);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "now playing: title=\"Song\" rate=1.5 elapsed=42 duration=- live=true artwork=600x300\n"
            "now playing: none\n");
  // The info center is shared too, and the last publish left the song in it.
  mediaplayer::standin::resetNowPlaying();
}

}  // namespace
