// "RadioServiceModule" through the host: what reaches the lock screen, the
// audio session, the remote commands and the covers, over the stand-ins and
// a loopback HTTP server.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "BridgeHarness.h"
#include "TempFolder.h"
#include "VeskSettings.h"
#include "avfoundation/AVAudioSessionStandIn.h"
#include "foundation/FoundationStandIn.h"
#include "foundation/NotificationCenter.h"
#include "http/HttpTestServer.h"
#include "mediaplayer/MPMediaItemArtwork.h"
#include "mediaplayer/MediaPlayerStandIn.h"
#include "uikit/UIGraphicsImageRenderer.h"

namespace {

using jshost::Array;
using jshost::Value;
using mediaplayer::MPRemoteCommandHandlerStatus;
using mediaplayer::NowPlayingInfo;
using vesk::httptest::HttpReply;
using vesk::httptest::HttpServer;
using vesk::httptest::Millis;
using vesk::testing::BridgeHarness;
using ArtworkPtr = std::shared_ptr<mediaplayer::MPMediaItemArtwork>;

constexpr const char* kModule = "RadioServiceModule";
constexpr const char* kControl = "RadioControlRequested";
// Written without a closing slash; the Referer test expects the module to add one.
constexpr const char* kWebOrigin = "https://web.example.test";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Scale 1 makes a pixel equal a point, so the arguments are the picture's real pixel size. The
// encoded bytes are returned as a string, ready for a server reply or a file.
std::string png(int width, int height) {
  uikit::UIGraphicsImageRenderer renderer({double(width), double(height)}, {.scale = 1, .opaque = true});
  auto image = renderer.image([&](uikit::UIGraphicsImageRendererContext& context) {
    context.fill({0, 0, double(width), double(height)});
  });
  auto data = image->pngData();
  return {data->begin(), data->end()};
}

// A small PNG whose header claims another size.
std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
  // Starts from a real 4 x 4 picture, so that everything except the altered header stays valid.
  std::string data = png(4, 4);
  // PNG numbers are big-endian: the shifts run 24, 16, 8, 0, so 20000 is written as the bytes 00
  // 00 4E 20.
  auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  put(16, width);  // the IHDR chunk starts at 8: length, type, then width and height
  put(20, height);
  // The checksum covers the chunk's type and data, 4 + 13 = 17 bytes from offset 12, and is stored
  // right after them at 29. It has to be computed after both sizes are in place, or the file could
  // be refused for a bad checksum and not for its dimensions.
  put(29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data() + 12), 17)));
  return data;
}

// On Linux ru_maxrss is in KiB and is a high-water mark that doesn't fall. A difference between
// two readings shows only growth beyond the earlier peak.
long peakMemoryKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The result points into the map, so info must outlive it; null means the key is absent.
const mediaplayer::NowPlayingValue* valueOf(const NowPlayingInfo& info, std::string_view key) {
  auto found = info.find(key);
  return found == info.end() ? nullptr : &found->second;
}
// An absent key gives nullopt, which compares unequal to any expected number. A value of another
// type makes std::get throw, which fails the test and doesn't pass as absence.
std::optional<double> numberOf(const NowPlayingInfo& info, std::string_view key) {
  const auto* value = valueOf(info, key);
  if (!value) return std::nullopt;
  return std::get<double>(*value);
}
std::optional<bool> flagOf(const NowPlayingInfo& info, std::string_view key) {
  const auto* value = valueOf(info, key);
  if (!value) return std::nullopt;
  return std::get<bool>(*value);
}
// Copies the shared pointer out, so it may be used on a temporary such as lastPublished(). A
// missing key and a null artwork look the same here.
ArtworkPtr artworkOf(const NowPlayingInfo& info) {
  const auto* value = valueOf(info, mediaplayer::MPMediaItemPropertyArtwork);
  return value ? std::get<ArtworkPtr>(*value) : nullptr;
}

// A cover host that never answers, and counts the connections the client
// opened and hung up.
class SilentCoverHost {
 public:
  // The thread starts in the initialiser and at once uses the listener, the counters, the mutex
  // and the vector. acceptor_ is therefore declared last, after the members its loop touches.
  SilentCoverHost()
      : acceptor_([this] {
          // An empty result from accept ends the loop; the destructor's stop() brings that about.
          while (auto fd = listener_.accept()) {
            ++accepted_;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd = *fd] {
              char buffer[4096];
              // Request bytes are read and dropped. recv returns 0 when the client hangs up and a
              // negative number on an error, so closed_ rises only once the connection is over.
              while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
              }
              ++closed_;
              ::close(fd);
            });
          }
        }) {}
  // Stopping the listener ends the accept loop, and joining that thread ensures that no connection
  // is added while the others are joined. Each of those waits for its client to hang up, so a test
  // must have its load cancelled before this object goes out of scope.
  ~SilentCoverHost() {
    listener_.stop();
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) connection.join();
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/" + name;
  }
  int accepted() const { return accepted_; }
  int closed() const { return closed_; }

 private:
  vesk::httptest::Listener listener_;
  // Raised on the worker threads while the test polls them from its own, hence atomic.
  std::atomic<int> accepted_{0}, closed_{0};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

class RadioService : public ::testing::Test {
 protected:
  // The container root and the web origin are in place before the module starts.
  void SetUp() override {
    foundation::standin::setContainerRoot((container_.path() / "container").string());
    vesk::settings::override("web_origin", kWebOrigin);
    startModule();
  }
  void TearDown() override {
    host_.reset();
    resetStandIns();
    vesk::settings::clearOverride("web_origin");
    foundation::standin::resetFiles();
  }

  static void resetStandIns() {
    mediaplayer::standin::resetNowPlaying();
    mediaplayer::standin::resetRemoteCommands();
    avfoundation::standin::resetAudioSession();
  }
  // A fresh module over fresh stand-ins.
  void startModule() {
    // The old host must go before the reset for the same reason. Table tests call this for each
    // row, so a remembered rate or live flag doesn't carry over.
    host_.reset();
    resetStandIns();
    host_ = std::make_unique<BridgeHarness>();
  }

  // Settling after the call lets queued work run before the test looks at the records. The call's
  // own result is dropped.
  void radio(const std::string& method, Array args = {}) {
    host_->call(kModule, method, std::move(args));
    host_->settle();
  }
  // By default a track playing at 12 of 180, which is not a live stream; most cover tests vary
  // only the cover.
  void update(const std::string& cover, bool playing = true, double position = 12, double duration = 180) {
    radio("updateMedia", {"Song", cover, playing, position, duration});
  }
  void listen() { host_->listen(kModule, kControl); }

  static std::vector<std::optional<NowPlayingInfo>> publishes() { return mediaplayer::standin::nowPlayingPublishes(); }
  // An entry without a value is a cleared lock screen. The checks are non-fatal because gtest's
  // fatal ones need a void function, so a failure is recorded and an empty map returned to keep
  // the caller running.
  static NowPlayingInfo lastPublished() {
    auto all = publishes();
    EXPECT_FALSE(all.empty());
    EXPECT_TRUE(all.empty() || all.back().has_value());
    return all.empty() || !all.back() ? NowPlayingInfo{} : *all.back();
  }
  // Looks only at the latest publish, so artwork left from an earlier cover satisfies it at once.
  // Loops that reuse it publish an empty cover in between.
  bool waitForArtwork() {
    return host_->waitFor([] {
      auto all = publishes();
      return !all.empty() && all.back() && artworkOf(*all.back());
    });
  }

  // Pairs of action and value, in order of arrival since the last clearEvents. at() throws when a
  // field is absent, so a malformed event fails the test.
  std::vector<std::pair<std::string, double>> controls() const {
    std::vector<std::pair<std::string, double>> seen;
    for (const auto& event : host_->eventsNamed(kControl)) {
      const auto& body = event.body.asDictionary();
      seen.emplace_back(body.at("action").asString(), body.at("value").asNumber());
    }
    return seen;
  }

  vesk::testing::TempFolder container_;
  std::unique_ptr<BridgeHarness> host_;
};

struct Call {
  std::string method;
  Array args;
};

// What the last publish holds after each call sequence.
TEST_F(RadioService, PublishesTheInformationOfEachCall) {
  // A duration of 0 marks a live stream, which is then published without a duration.
  const Call dur0{"updateMedia", {"Live", "", true, 5, 0}};
  const Call playing180{"updateMedia", {"Song", "", true, 12, 180}};
  // An empty field isn't checked, with one exception: whenever live is given, duration is compared
  // too, and an empty one then means that the key must be absent.
  struct Expected {
    std::optional<double> rate, elapsed, duration;
    std::optional<bool> live;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    Expected expected;
  };
  // Rates below 0.25 and NaN are published as 0.25, and a paused item shows 0 whatever rate is
  // set. A rate or live flag given before the first update is remembered: 1.5 appears once the
  // song arrives. After a zero duration the last call wins, so meta can turn the live flag off and
  // the next such update turns it on again. Negative or NaN positions become 0.
  const Case cases[] = {
      {"duration 0", {dur0}, {.rate = 1, .elapsed = 5, .duration = std::nullopt, .live = true}},
      {"playing 180", {playing180}, {.rate = 1, .elapsed = 12, .duration = 180, .live = false}},
      {"paused 180", {{"updateMedia", {"Song", "", false, 12, 180}}}, {.rate = 0, .duration = 180, .live = false}},
      {"rate 0.1", {playing180, {"setPlaybackMeta", {0.1, false}}}, {.rate = 0.25}},
      {"rate NaN", {playing180, {"setPlaybackMeta", {kNaN, false}}}, {.rate = 0.25}},
      {"rate 2", {playing180, {"setPlaybackMeta", {2, false}}}, {.rate = 2}},
      {"rate kept", {{"setPlaybackMeta", {1.5, false}}, playing180}, {.rate = 1.5}},
      {"rate 2 paused", {{"updateMedia", {"Song", "", false, 1, 180}}, {"setPlaybackMeta", {2, false}}}, {.rate = 0}},
      {"not live by meta", {dur0, {"setPlaybackMeta", {1, false}}}, {.duration = std::nullopt, .live = false}},
      {"live again", {dur0, {"setPlaybackMeta", {1, false}}, dur0}, {.live = true}},
      {"live by meta", {{"setPlaybackMeta", {1, true}}, playing180}, {.duration = 180, .live = true}},
      {"negative position", {{"updateMedia", {"Song", "", true, -3, 180}}}, {.elapsed = 0}},
      {"NaN position", {{"updateMedia", {"Song", "", true, kNaN, 180}}}, {.elapsed = 0}},
      {"sync", {playing180, {"syncPosition", {42}}}, {.rate = 1, .elapsed = 42, .duration = 180}},
      {"sync negative", {playing180, {"syncPosition", {-1}}}, {.elapsed = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startModule();
    for (const Call& call : c.calls) radio(call.method, call.args);
    NowPlayingInfo info = lastPublished();
    // The default rate stays 1 in each row, also when the current rate is 0, 0.25 or 2.
    EXPECT_EQ(numberOf(info, mediaplayer::MPNowPlayingInfoPropertyDefaultPlaybackRate), 1.0);
    if (c.expected.rate) {
      EXPECT_EQ(numberOf(info, mediaplayer::MPNowPlayingInfoPropertyPlaybackRate), c.expected.rate);
    }
    if (c.expected.elapsed) {
      EXPECT_EQ(numberOf(info, mediaplayer::MPNowPlayingInfoPropertyElapsedPlaybackTime), c.expected.elapsed);
    }
    if (c.expected.live) {
      EXPECT_EQ(flagOf(info, mediaplayer::MPNowPlayingInfoPropertyIsLiveStream), c.expected.live);
      EXPECT_EQ(numberOf(info, mediaplayer::MPMediaItemPropertyPlaybackDuration), c.expected.duration);
    }
  }
}

TEST_F(RadioService, KeepsArtistAndAlbumOnlyWhenGiven) {
  // The arguments are title, cover, artist, album, playing, position and duration. An empty title
  // is still published, while an empty artist or album leaves its key out.
  radio("updateMediaEx", {"", "", "", "", true, 0, 10});
  NowPlayingInfo bare = lastPublished();
  EXPECT_EQ(std::get<std::string>(*valueOf(bare, mediaplayer::MPMediaItemPropertyTitle)), "");
  EXPECT_EQ(valueOf(bare, mediaplayer::MPMediaItemPropertyArtist), nullptr);
  EXPECT_EQ(valueOf(bare, mediaplayer::MPMediaItemPropertyAlbumTitle), nullptr);
  radio("updateMediaEx", {"T", "", " A ", "B", true, 0, 10});
  NowPlayingInfo full = lastPublished();
  // The blanks around the artist survive: the text is tested for emptiness but not trimmed.
  EXPECT_EQ(std::get<std::string>(*valueOf(full, mediaplayer::MPMediaItemPropertyArtist)), " A ");
  EXPECT_EQ(std::get<std::string>(*valueOf(full, mediaplayer::MPMediaItemPropertyAlbumTitle)), "B");
}

// Position, meta and lyric calls change the lock screen only while there is information to change,
// so none of them may create an entry alone.
TEST_F(RadioService, PublishesNothingWithoutInformation) {
  radio("syncPosition", {4});
  radio("setPlaybackMeta", {2, true});
  radio("updateLyric", {"la la"});
  EXPECT_TRUE(publishes().empty());
  update("");
  radio("updateLyric", {"la la"});
  // The single publish is the update's; the lyric adds none even with information present.
  EXPECT_EQ(publishes().size(), 1u);
  radio("end");
  ASSERT_EQ(publishes().size(), 2u);
  // Ending counts as a publish of its own, one that clears the information.
  EXPECT_FALSE(publishes().back().has_value());
  EXPECT_FALSE(mediaplayer::MPNowPlayingInfoCenter::defaultCenter().nowPlayingInfo().has_value());
  // After the end the module is back where it began, and the same two calls are silent again.
  radio("syncPosition", {4});
  radio("setPlaybackMeta", {2, true});
  EXPECT_EQ(publishes().size(), 2u);
}

TEST_F(RadioService, SetsUpTheAudioSessionAtEachUpdate) {
  // The category is set before activation, and the pair is repeated at each update, so two updates
  // make four calls.
  const std::vector<std::string> activation = {"setCategory playback defaultMode none", "setActive true none"};
  update("");
  EXPECT_EQ(avfoundation::standin::audioSessionCalls(), activation);
  // Hits the category call of the second update. The activation must still be tried and the
  // information still published.
  avfoundation::standin::failNextAudioSessionCall();
  update("");
  auto calls = avfoundation::standin::audioSessionCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], activation[0] + " failed");
  EXPECT_EQ(calls[3], activation[1]);  // a failure changes nothing else
  EXPECT_EQ(publishes().size(), 2u);
  radio("end");
  EXPECT_EQ(avfoundation::standin::audioSessionCalls().back(), "setActive false notifyOthersOnDeactivation");
  EXPECT_FALSE(avfoundation::standin::audioSessionIsActive());
}

TEST_F(RadioService, ReactivatesAfterAResetOnlyWhileInUse) {
  // Counts the session calls caused by one reset of the media services: 2 means category and
  // activation were repeated, 0 that the reset was ignored.
  auto resetAdds = [&] {
    std::size_t before = avfoundation::standin::audioSessionCalls().size();
    avfoundation::standin::postMediaServicesWereReset();
    host_->settle();
    return avfoundation::standin::audioSessionCalls().size() - before;
  };
  update("");
  EXPECT_EQ(resetAdds(), 2u);  // active and published
  radio("end");
  EXPECT_EQ(resetAdds(), 0u);  // neither
  update("");
  EXPECT_EQ(resetAdds(), 2u);
  EXPECT_EQ(avfoundation::standin::audioSessionCalls().back(), "setActive true none");
}

// Registration happens at the first update, must not be doubled by the second, and must be undone
// when the module goes.
TEST_F(RadioService, RegistersOnceAndReleasesEverything) {
  auto& center = mediaplayer::MPRemoteCommandCenter::shared();
  std::vector<mediaplayer::MPRemoteCommand*> all = {
      &center.playCommand(),      &center.pauseCommand(),         &center.togglePlayPauseCommand(),
      &center.nextTrackCommand(), &center.previousTrackCommand(), &center.changePlaybackPositionCommand(),
      &center.likeCommand()};
  radio("setFavoriteState", {true});
  EXPECT_TRUE(center.likeCommand().isActive());  // also before registration
  // Setting the favourite state marks the like command but doesn't register any handlers.
  EXPECT_EQ(mediaplayer::standin::targetCount(center.playCommand()), 0u);
  listen();
  update("");
  update("");
  for (auto* command : all) {
    EXPECT_EQ(mediaplayer::standin::targetCount(*command), 1u);
    EXPECT_TRUE(command->isEnabled());
  }
  EXPECT_TRUE(center.likeCommand().isActive());
  // One observer each: one event a notification.
  avfoundation::standin::postInterruptionBegan();
  avfoundation::standin::postRouteChange(avfoundation::AVAudioSessionRouteChangeReason::oldDeviceUnavailable);
  host_->settle();
  // One pause from the interruption and one from the lost device. Observers added again by the
  // second update would make this four.
  EXPECT_EQ(controls().size(), 2u);

  host_.reset();
  for (auto* command : all) EXPECT_EQ(mediaplayer::standin::targetCount(*command), 0u);
  avfoundation::standin::postInterruptionBegan();
  avfoundation::standin::postMediaServicesWereReset();
  // The host and its settle() are gone, so the main queue is drained directly to give a stray
  // handler its chance to run.
  dispatch::drainMain();
  // Four calls are the two updates' pairs. Destroying the module isn't the same as "end": the
  // session stays active and the information stays published.
  EXPECT_EQ(avfoundation::standin::audioSessionCalls().size(), 4u);  // the reset reached nobody
  EXPECT_TRUE(avfoundation::standin::audioSessionIsActive());
  EXPECT_TRUE(mediaplayer::MPNowPlayingInfoCenter::defaultCenter().nowPlayingInfo().has_value());
  // fire answers with one status per target, so an empty list confirms that no handler is left.
  EXPECT_TRUE(mediaplayer::standin::fire(center.playCommand()).empty());
}

TEST_F(RadioService, AnswersRemoteCommands) {
  auto& center = mediaplayer::MPRemoteCommandCenter::shared();
  update("");
  listen();
  const std::pair<mediaplayer::MPRemoteCommand*, const char*> commands[] = {
      {&center.playCommand(), "play"},
      {&center.pauseCommand(), "pause"},
      {&center.togglePlayPauseCommand(), "play_pause"},
      {&center.nextTrackCommand(), "next"},
      {&center.previousTrackCommand(), "prev"},
      {&center.likeCommand(), "favorite"},
  };
  using Statuses = std::vector<MPRemoteCommandHandlerStatus>;
  const Statuses success = {MPRemoteCommandHandlerStatus::success};
  for (const auto& [command, action] : commands) {
    SCOPED_TRACE(action);
    // Without this each round would also see the actions of the commands before it.
    host_->clearEvents();
    EXPECT_EQ(mediaplayer::standin::fire(*command), success);
    host_->settle();
    EXPECT_EQ(controls(), (std::vector<std::pair<std::string, double>>{{action, 0}}));
  }
  EXPECT_FALSE(center.likeCommand().isActive());  // the like command changes no state

  host_->clearEvents();
  EXPECT_EQ(mediaplayer::standin::fire(center.changePlaybackPositionCommand(), 83.5), success);
  // Fired without a position, the command reports failure and sends no event.
  EXPECT_EQ(mediaplayer::standin::fire(center.changePlaybackPositionCommand()),
            Statuses{MPRemoteCommandHandlerStatus::commandFailed});
  host_->settle();
  // Positions arrive in seconds and leave in milliseconds: 83.5 becomes 83500. The list has one
  // entry because the failed attempt added nothing.
  EXPECT_EQ(controls(), (std::vector<std::pair<std::string, double>>{{"seek", 83500}}));

  host_->clearEvents();
  host_->unlisten(kModule);
  // With nobody listening the system is still told of success, but no event goes out.
  EXPECT_EQ(mediaplayer::standin::fire(center.playCommand()), success);
  host_->settle();
  EXPECT_TRUE(controls().empty());
}

TEST_F(RadioService, TurnsSessionNotificationsIntoControls) {
  using foundation::UserInfo;
  // Notifications are posted with the session as their sender, and the observer accepts only that
  // one; the "other sender" row carries a valid type and is still ignored.
  const void* session = &avfoundation::AVAudioSession::sharedInstance();
  const std::string interruption(avfoundation::AVAudioSessionInterruptionNotification);
  const std::string typeKey(avfoundation::AVAudioSessionInterruptionTypeKey);
  const std::string optionKey(avfoundation::AVAudioSessionInterruptionOptionKey);
  struct Case {
    const char* name;
    std::function<void()> post;
    std::vector<std::string> actions;
  };
  // The returned closure holds copies of the name, the sender and the info, since it runs later,
  // inside the loop over the cases.
  auto post = [&](UserInfo info) {
    return [=] { foundation::NotificationCenter::defaultCenter().post(interruption, session, info); };
  };
  // The type and option values count only as unsigned 64-bit numbers: a signed 1 or the text "1"
  // is treated as no type at all. With type 0, an end, a signed option can't ask for a resume, so
  // no "play" follows. Of the two route changes only the loss of the old device pauses.
  const Case cases[] = {
      {"began", [] { avfoundation::standin::postInterruptionBegan(); }, {"pause"}},
      {"began then resumable end",
       [] {
         avfoundation::standin::postInterruptionBegan();
         avfoundation::standin::postInterruptionEnded(avfoundation::AVAudioSessionInterruptionOptions::shouldResume);
       },
       {"pause", "play"}},
      {"ended without resume",
       [] { avfoundation::standin::postInterruptionEnded(avfoundation::AVAudioSessionInterruptionOptions::none); },
       {}},
      {"signed type", post({{typeKey, std::int64_t{1}}}), {}},
      {"text type", post({{typeKey, std::string("1")}}), {}},
      {"no type", post({}), {}},
      {"signed option", post({{typeKey, std::uint64_t{0}}, {optionKey, std::int64_t{1}}}), {}},
      {"other sender",
       [=] {
         foundation::NotificationCenter::defaultCenter().post(interruption, nullptr, {{typeKey, std::uint64_t{1}}});
       },
       {}},
      {"old device gone",
       [] {
         avfoundation::standin::postRouteChange(avfoundation::AVAudioSessionRouteChangeReason::oldDeviceUnavailable);
       },
       {"pause"}},
      {"new device",
       [] {
         avfoundation::standin::postRouteChange(avfoundation::AVAudioSessionRouteChangeReason::newDeviceAvailable);
       },
       {}},
  };
  update("");
  listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->clearEvents();
    c.post();
    host_->settle();
    std::vector<std::string> actions;
    for (const auto& [action, value] : controls()) {
      actions.push_back(action);
      // Actions that come from the session carry no position, so their value is 0.
      EXPECT_EQ(value, 0);
    }
    EXPECT_EQ(actions, c.actions);
  }
}

// The artwork's size for a picture and a requested size.
TEST_F(RadioService, MakesArtworkNoLargerThanThePicture) {
  vesk::testing::TempFolder folder;
  struct Case {
    int width, height;
    std::optional<coreimage::CGSize> request;  // none: the artwork's bounds
    coreimage::CGSize bounds, drawn;
  };
  // The bounds shrink to at most 600 on the longer side: 1200 x 600 becomes 600 x 300. A request
  // is fitted with the proportions kept, so 300 x 300 draws 300 x 150. Asking for 2000 x 2000
  // stops at the picture's own 1200 x 600, and a request of 0 x 0 still draws one pixel. Small
  // pictures aren't enlarged.
  const Case cases[] = {
      {1200, 600, std::nullopt, {600, 300}, {600, 300}},
      {1200, 600, coreimage::CGSize{300, 300}, {600, 300}, {300, 150}},
      {1200, 600, coreimage::CGSize{2000, 2000}, {600, 300}, {1200, 600}},
      {1, 1, std::nullopt, {1, 1}, {1, 1}},
      {300, 100, std::nullopt, {300, 100}, {300, 100}},
      {100, 300, coreimage::CGSize{0, 0}, {100, 300}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::string name = "cover-" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png";
    folder.write(name, png(c.width, c.height));
    // The cover is a plain file path here, so no server is needed.
    update((folder.path() / name).string());
    ASSERT_TRUE(waitForArtwork());
    ArtworkPtr artwork = artworkOf(lastPublished());
    EXPECT_EQ(artwork->boundsSize(), c.bounds);
    auto image = artwork->image(c.request.value_or(artwork->boundsSize()));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->scale(), 1);
    EXPECT_EQ(image->size(), c.drawn);
    // Publishes without artwork, so the next row's wait can't be met by this row's picture.
    update("");
  }
}

// Adds a loopback server with two small covers. Their sizes, 40 x 20 and 20 x 40, tell from the
// artwork's bounds which of them is shown.
class RadioCovers : public RadioService {
 protected:
  void SetUp() override {
    RadioService::SetUp();
    server_.setReply("/a.png", HttpReply::ok(png(40, 20)).withContentType("image/png"));
    server_.setReply("/b.png", HttpReply::ok(png(20, 40)).withContentType("image/png"));
  }
  std::string cover(const std::string& path) const { return server_.baseUrl() + path; }

  HttpServer server_;
};

TEST_F(RadioCovers, SendsOnlyTheReferer) {
  update(cover("/a.png"));
  ASSERT_TRUE(waitForArtwork());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Referer"), std::string(kWebOrigin) + "/");
  // An allow-list: a header outside it, such as Cookie or User-Agent, fails the test by name.
  for (const auto& [name, value] : requests[0].headers) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name == "Host" || name == "Referer" || name == "Accept" || name == "Accept-Encoding");
  }
}

TEST_F(RadioCovers, ShowsCachedCoversAtOnceAndLoadsOthersAfter) {
  update(cover("/a.png"));
  auto first = publishes();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(artworkOf(*first[0]), nullptr);  // published before the load
  ASSERT_TRUE(waitForArtwork());
  ArtworkPtr loaded = artworkOf(lastPublished());
  EXPECT_EQ(loaded->boundsSize(), (coreimage::CGSize{40, 20}));

  // The first update published twice, without and then with artwork. This one adds a single
  // publish that already has the picture, making three, and the server isn't asked again.
  update("  " + cover("/a.png") + " ");  // cached, under the trimmed text
  EXPECT_EQ(publishes().size(), 3u);
  // Compares pointers, so it must be the very object from the cache and not a second decoding.
  EXPECT_EQ(artworkOf(lastPublished()), loaded);
  EXPECT_EQ(server_.hits("/a.png"), 1u);

  update("");
  EXPECT_EQ(artworkOf(lastPublished()), nullptr);
}

TEST_F(RadioCovers, IgnoresTheStatusAndRetriesAFailedCoverOnlyAfterAnother) {
  server_.setReply("/404.png", HttpReply::withStatus(404, png(8, 8)).withContentType("image/png"));
  server_.setReply("/page", HttpReply::ok("<html>no</html>").withContentType("text/html"));
  // The 404 reply carries a real picture, and it is shown: the body decides, not the status.
  update(cover("/404.png"));
  EXPECT_TRUE(waitForArtwork());

  update(cover("/page"));
  ASSERT_TRUE(server_.waitForHits("/page", 1, Millis(10000)));
  // The condition can't come true, so this simply runs the host for 200 ms, time for the failed
  // load to be handled. No event announces a failure, and so there is nothing to wait for.
  host_->waitFor([] { return false; }, std::chrono::milliseconds(200));
  update(cover("/page"));
  host_->waitFor([] { return false; }, std::chrono::milliseconds(200));
  // Naming the same cover again after its failure doesn't fetch it again; only after another cover
  // has been shown does the next request go out, as the second hit below proves.
  EXPECT_EQ(server_.hits("/page"), 1u);
  EXPECT_EQ(artworkOf(lastPublished()), nullptr);
  update(cover("/a.png"));
  ASSERT_TRUE(waitForArtwork());
  update(cover("/page"));
  EXPECT_TRUE(server_.waitForHits("/page", 2, Millis(10000)));
}

// The silent host keeps a load running for as long as the test needs, and its closed count shows
// when the client gave up.
TEST_F(RadioCovers, CancelsLoadsThatAreNoLongerWanted) {
  SilentCoverHost slow;
  update(slow.url("slow.png"));
  ASSERT_TRUE(host_->waitFor([&] { return slow.accepted() == 1; }));
  update(slow.url("slow.png"));  // the same cover while it loads: no second request
  update("");                    // no cover: the load is cancelled
  EXPECT_TRUE(host_->waitFor([&] { return slow.closed() == 1; }));
  EXPECT_EQ(slow.accepted(), 1);

  // A second host starts its counts at zero, so the hang-up seen below belongs to this load alone.
  SilentCoverHost other;
  update(other.url("slow.png"));
  ASSERT_TRUE(host_->waitFor([&] { return other.accepted() == 1; }));
  update(cover("/a.png"));  // another cover: the first load is cancelled
  EXPECT_TRUE(host_->waitFor([&] { return other.closed() == 1; }));
  EXPECT_TRUE(waitForArtwork());
}

TEST_F(RadioCovers, CachesLateResultsWithoutShowingThem) {
  {
    // A's answer is in, but its completion waits until B was asked for.
    auto hold = foundation::standin::holdSharedSessionDelegateQueue();
    update(cover("/a.png"));
    ASSERT_TRUE(server_.waitForRepliesCompleted(1, Millis(10000)));
    update(cover("/b.png"));
    // Both answers have been sent by now, and A's completion will find that B is the cover wanted.
    ASSERT_TRUE(server_.waitForRepliesCompleted(2, Millis(10000)));
  }
  ASSERT_TRUE(waitForArtwork());
  // 20 x 40 is B. A's late result must not have replaced it.
  EXPECT_EQ(artworkOf(lastPublished())->boundsSize(), (coreimage::CGSize{20, 40}));
  update(cover("/a.png"));
  // No wait before this check: A was cached when it came in late, so it is shown at once and its
  // hit count stays at one.
  EXPECT_EQ(artworkOf(lastPublished())->boundsSize(), (coreimage::CGSize{40, 20}));
  EXPECT_EQ(server_.hits("/a.png"), 1u);
}

// The finished load of a former cover must not wipe out the record of the load that is now
// running.
TEST_F(RadioCovers, ALateCompletionLeavesTheNewerLoadAlone) {
  SilentCoverHost slow;
  {
    auto hold = foundation::standin::holdSharedSessionDelegateQueue();
    update(cover("/a.png"));
    ASSERT_TRUE(server_.waitForRepliesCompleted(1, Millis(10000)));  // A answered, its completion held
    update(slow.url("b.png"));
    ASSERT_TRUE(host_->waitFor([&] { return slow.accepted() == 1; }));
  }
  // A's completion runs now; B's load must stay the one that is running.
  host_->waitFor([] { return false; }, std::chrono::milliseconds(300));
  // This call exposes a lost record. If A's completion had cleared it, the module would open a
  // second connection for B, and accepted() would be 2.
  update(slow.url("b.png"));
  host_->waitFor([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(slow.accepted(), 1);
  EXPECT_EQ(slow.closed(), 0);
  radio("end");
  // The cancelled load hangs up, which also lets the silent host's destructor finish.
  EXPECT_TRUE(host_->waitFor([&] { return slow.closed() == 1; }));
}

TEST_F(RadioCovers, RefusesOversizedCovers) {
  vesk::testing::TempFolder folder;
  std::string big = png(16, 16);
  // The picture at the front remains valid, so only a limit on the number of bytes can refuse it.
  big.resize(17u << 20, '\0');  // a PNG with 17 MiB of trailing bytes
  server_.setReply("/big.png", HttpReply::ok(big).withContentType("image/png"));
  server_.setReply("/huge.png", HttpReply::ok(pngClaiming(20000, 20000)).withContentType("image/png"));
  folder.write("big.png", big);
  // Too many bytes from the network, too many from a local file, and few bytes that claim 400
  // million pixels.
  for (const std::string& source : {cover("/big.png"), (folder.path() / "big.png").string(), cover("/huge.png")}) {
    SCOPED_TRACE(source);
    long peakBefore = peakMemoryKiB();
    update(source);
    // A refusal isn't announced, so the host gets a fixed time in which a wrongly accepted cover
    // would have appeared.
    host_->waitFor([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(artworkOf(lastPublished()), nullptr);
    // A decoded 20000 x 20000 picture alone would take 1.6 GB.
    EXPECT_LT(peakMemoryKiB() - peakBefore, 256 * 1024);
    update("");
  }
  // Proves that the cover was really requested, so its absence is a refusal and not a load that
  // didn't start.
  EXPECT_EQ(server_.hits("/big.png"), 1u);
}

}  // namespace
