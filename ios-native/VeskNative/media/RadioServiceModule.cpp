// The JavaScript module "RadioServiceModule": what the JavaScript player
// plays, shown on the lock screen, and the lock screen's buttons and the
// audio session's interruptions sent back as "RadioControlRequested".
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VeskSettings.h"
#include "avfoundation/AVAudioSession.h"
#include "dispatch/Dispatch.h"
#include "foundation/DataFile.h"
#include "foundation/NSCache.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Text.h"
#include "foundation/URLSession.h"
#include "jshost/Registry.h"
#include "mediaplayer/MPMediaItemArtwork.h"
#include "mediaplayer/MPNowPlayingInfoCenter.h"
#include "mediaplayer/MPRemoteCommandCenter.h"
#include "uikit/UIGraphicsImageRenderer.h"
#include "uikit/UIImage.h"

namespace vesk::media {
namespace {

using avfoundation::AVAudioSession;
using mediaplayer::MPMediaItemArtwork;
using mediaplayer::MPRemoteCommand;
using mediaplayer::MPRemoteCommandEvent;
using mediaplayer::MPRemoteCommandHandlerStatus;
using mediaplayer::NowPlayingInfo;
using ArtworkPtr = std::shared_ptr<MPMediaItemArtwork>;

constexpr const char* kControlRequested = "RadioControlRequested";
constexpr const char* kStopRequested = "RadioStopRequested";

// A count limit, not a size limit: an evicted cover is simply loaded again the next time an update
// names it.
constexpr std::size_t kArtworkCacheLimit = 30;
// A cover larger than this counts as one that does not decode.
constexpr std::size_t kMaxCoverBytes = 16u << 20;
// In points, the longer side of the bounds announced for an artwork; smaller covers are never
// scaled up to it.
constexpr double kLongestArtworkSide = 600;
constexpr double kCoverTimeoutSeconds = 60;

AVAudioSession& session() { return AVAudioSession::sharedInstance(); }
mediaplayer::MPRemoteCommandCenter& commands() { return mediaplayer::MPRemoteCommandCenter::shared(); }
foundation::NotificationCenter& notifications() { return foundation::NotificationCenter::defaultCenter(); }

// The category is set before activation so that the session becomes active as a playback one. Both
// results are dropped: when the session refuses, the lock screen information is still published.
void activatePlaybackSession() {
  (void)session().setCategory(avfoundation::AVAudioSessionCategory::playback,
                              avfoundation::AVAudioSessionMode::defaultMode,
                              avfoundation::AVAudioSessionCategoryOptions::none);
  (void)session().setActive(true);
}

// A user-information value only when it is an unsigned integer.
std::optional<std::uint64_t> unsignedValue(const foundation::UserInfo& userInfo, std::string_view key) {
  // The variant must hold exactly a std::uint64_t; a missing key, a signed integer or a double
  // gives nullopt. Callers compare the optional directly with an enum value, so an absent value
  // matches no case and the notification is ignored.
  auto found = userInfo.find(std::string(key));
  if (found == userInfo.end()) return std::nullopt;
  const auto* value = std::get_if<std::uint64_t>(&found->second);
  return value ? std::optional(*value) : std::nullopt;
}

// Used as a divisor, so an image side of 0 cannot cause a division by zero.
double sizeOrOne(double side) { return side <= 1 ? 1 : side; }
// Whole pixels and at least 1, because a very narrow image scaled down would otherwise floor to a
// side of 0.
double flooredSide(double side) { return std::max(std::floor(side), 1.0); }

// The image drawn at `requested`, never beyond its own size, at scale 1.
std::shared_ptr<uikit::UIImage> drawnArtwork(const std::shared_ptr<uikit::UIImage>& image,
                                             coreimage::CGSize requested) {
  // The smaller of the two ratios keeps the aspect ratio. An image of 1200 x 800 requested at 300
  // x 300 has ratios 0.25 and 0.375, so it is drawn at 0.25 as 300 x 200, not padded to a square.
  const coreimage::CGSize own = image->size();
  double width = std::max(std::min(own.width, requested.width), 1.0);
  double height = std::max(std::min(own.height, requested.height), 1.0);
  double scale = std::min(width / sizeOrOne(own.width), height / sizeOrOne(own.height));
  coreimage::CGSize output{flooredSide(scale * own.width), flooredSide(scale * own.height)};
  uikit::UIGraphicsImageRenderer renderer(output, {.scale = 1, .opaque = false});
  return renderer.image([&](uikit::UIGraphicsImageRendererContext&) {
    image->draw({0, 0, output.width, output.height});
  });
}

// None when the data does not decode as an image.
ArtworkPtr makeArtwork(const foundation::Data& data) {
  auto image = uikit::UIImage::fromData(data);
  if (!image) return nullptr;
  const coreimage::CGSize own = image->size();
  // Only the announced bounds shrink here, not the image. A cover of 1200 x 800 gets factor 0.5
  // and bounds 600 x 400; one of 300 x 200 would get factor 2, which is capped at 1, and keeps its
  // size.
  double longest = std::max(own.width, own.height);
  double factor = longest <= 1 ? 1 : std::min(kLongestArtworkSide / longest, 1.0);
  coreimage::CGSize bounds{flooredSide(factor * own.width), flooredSide(factor * own.height)};
  // The handler owns the decoded image, so the full image stays in memory as long as the artwork
  // does, including its time in the cache. Drawing happens at each request for a size.
  return std::make_shared<MPMediaItemArtwork>(
      bounds, [image](coreimage::CGSize requested) { return drawnArtwork(image, requested); });
}

}  // namespace

// Mirrors the player's state to the system and sends the system's wishes back; it plays nothing
// itself. Calls from JavaScript hop to the main queue, where an update activates the session,
// registers commands and observers once, rebuilds the published information and, if the cover is
// not cached, starts a load whose result is published later. Remote commands and session
// notifications travel the other way through emitControl, and JavaScript decides what to do.
// Position, rate and artwork changes only amend information that an update has already set up.
class RadioServiceModule : public jshost::EventEmitter {
 public:
  // Nothing is registered or activated here; that waits for the first update, so creating the
  // module leaves the audio session alone.
  RadioServiceModule() { artworkCache_.setCountLimit(kArtworkCacheLimit); }

  // There is no invalidate: the targets and observers go with the module.
  // The published information and the session's activation stay.
  ~RadioServiceModule() override {
    // The load's completion holds only a weak reference and would do nothing by now; cancelling
    // spares the transfer.
    if (artworkTask_) artworkTask_->cancel();
    for (auto& [command, target] : commandTargets_) command->removeTarget(target);
    for (auto token : notificationObservers_) notifications().removeObserver(token);
  }

  std::vector<std::string> supportedEvents() const override { return {kControlRequested, kStopRequested}; }
  void startObserving() override { setHasListeners(true); }
  void stopObserving() override { setHasListeners(false); }

  void updateMedia(const std::string& title, const std::string& cover, bool isPlaying, double position,
                   double duration) {
    // The captures are copies, since the referenced strings may be gone when the main queue gets
    // to the work.
    onMain([=](RadioServiceModule& self) { self.rebuild(title, cover, "", "", isPlaying, position, duration); });
  }

  void updateMediaEx(const std::string& title, const std::string& cover, const std::string& artist,
                     const std::string& album, bool isPlaying, double position, double duration) {
    onMain([=](RadioServiceModule& self) { self.rebuild(title, cover, artist, album, isPlaying, position, duration); });
  }

  void syncPosition(double positionSec) {
    onMain([positionSec](RadioServiceModule& self) {
      // Before the first update and after an end there is nothing to amend; publishing here would
      // put up an entry with a position but no title.
      if (self.nowPlayingInfo_.empty()) return;
      // Negative and NaN positions both fail the comparison and become 0.
      self.nowPlayingInfo_[std::string(mediaplayer::MPNowPlayingInfoPropertyElapsedPlaybackTime)] =
          positionSec >= 0 ? positionSec : 0.0;
      self.publish();
    });
  }

  void setPlaybackMeta(double rate, bool isLive) {
    onMain([rate, isLive](RadioServiceModule& self) { self.applyPlaybackMeta(rate, isLive); });
  }

  void setFavoriteState(bool active) {
    onMain([active](RadioServiceModule& self) {
      // Remembered as well as applied, because registerCommands sets the button's state again when
      // it runs after this call.
      self.currentFavoriteState_ = active;
      commands().likeCommand().setActive(active);
    });
  }

  void updateLyric(const std::string& text) { (void)text; }

  void end() {
    onMain([](RadioServiceModule& self) { self.endNow(); });
  }

 private:
  // Runs the work asynchronously even when the caller is already on the main queue, which keeps
  // the calls in order and the state below free of locks. The weak reference means that queued
  // work neither prolongs the module's life nor runs after it.
  void onMain(std::function<void(RadioServiceModule&)> work) {
    dispatch::mainQueue()->async([self = weakSelf(this), work = std::move(work)] {
      if (auto module = self.lock()) work(*module);
    });
  }

  void setHasListeners(bool has) {
    std::lock_guard lock(listenersLock_);
    hasListeners_ = has;
  }

  // The value has a meaning only for "seek", where it is a position in milliseconds; the other
  // actions send 0.
  void emitControl(const std::string& action, double value) {
    {
      // The flag is changed on the caller's thread by startObserving and stopObserving, not
      // through onMain, hence the lock. It is released before sendEvent so that no foreign code
      // runs while it is held.
      std::lock_guard lock(listenersLock_);
      if (!hasListeners_) return;
    }
    sendEvent(kControlRequested, jshost::Dictionary{{"action", action}, {"value", value}});
  }

  // ---- the session and the registrations, at every update ----

  void ensureAudioSessionAndCommands() {
    // Repeated at every update, since endNow deactivates the session and an interruption can do so
    // too. The registrations below happen once and outlast endNow, so their flags are never
    // cleared.
    activatePlaybackSession();
    isSessionActive_ = true;
    if (!observersRegistered_) {
      observersRegistered_ = true;
      addObserver(avfoundation::AVAudioSessionInterruptionNotification, &session(), &RadioServiceModule::interrupted);
      addObserver(avfoundation::AVAudioSessionRouteChangeNotification, &session(), &RadioServiceModule::routeChanged);
      // No object is given, so the notification is accepted from any sender.
      addObserver(avfoundation::AVAudioSessionMediaServicesWereResetNotification, nullptr,
                  &RadioServiceModule::mediaServicesReset);
    }
    if (!commandsRegistered_) {
      commandsRegistered_ = true;
      registerCommands();
    }
  }

  void addObserver(std::string_view name, const void* object,
                   void (RadioServiceModule::*handler)(const foundation::Notification&)) {
    // Delivery on the main queue lets the handlers touch the module's state directly. The weak
    // capture keeps the notification centre from owning the module, whose destructor is what
    // removes the observers.
    notificationObservers_.push_back(
        notifications().addObserver(std::string(name), object, dispatch::mainQueue(),
                                    [self = weakSelf(this), handler](const foundation::Notification& notification) {
                                      if (auto module = self.lock()) ((*module).*handler)(notification);
                                    }));
  }

  void registerCommands() {
    auto& center = commands();
    addCommand(center.playCommand(), "play");
    addCommand(center.pauseCommand(), "pause");
    addCommand(center.togglePlayPauseCommand(), "play_pause");
    addCommand(center.nextTrackCommand(), "next");
    addCommand(center.previousTrackCommand(), "prev");
    addTarget(center.changePlaybackPositionCommand(), [self = weakSelf(this)](const MPRemoteCommandEvent& event) {
      // Without a position there is nothing to seek to, so the system is told that the command
      // failed.
      if (!event.positionTime) return MPRemoteCommandHandlerStatus::commandFailed;
      // The event's position is in seconds: 12.5 is sent as 12500.
      if (auto module = self.lock()) module->emitControl("seek", *event.positionTime * 1000);
      return MPRemoteCommandHandlerStatus::success;
    });
    center.likeCommand().setActive(currentFavoriteState_);
    addCommand(center.likeCommand(), "favorite");
  }

  void addCommand(MPRemoteCommand& command, std::string action) {
    // Success means the command was taken, not that the player acted on it; it is returned even
    // when nobody listens.
    addTarget(command, [self = weakSelf(this), action = std::move(action)](const MPRemoteCommandEvent&) {
      if (auto module = self.lock()) module->emitControl(action, 0);
      return MPRemoteCommandHandlerStatus::success;
    });
  }

  void addTarget(MPRemoteCommand& command, MPRemoteCommand::Handler handler) {
    command.setEnabled(true);
    // The command is stored with its target because a target can be removed only from the command
    // it was added to.
    commandTargets_.emplace_back(&command, command.addTarget(std::move(handler)));
  }

  // ---- the audio session's notifications ----

  void interrupted(const foundation::Notification& notification) {
    auto type = unsignedValue(notification.userInfo, avfoundation::AVAudioSessionInterruptionTypeKey);
    if (type == static_cast<std::uint64_t>(avfoundation::AVAudioSessionInterruptionType::began)) {
      // The system has already silenced the audio; the event brings the JavaScript player's state
      // into line.
      emitControl("pause", 0);
    } else if (type == static_cast<std::uint64_t>(avfoundation::AVAudioSessionInterruptionType::ended)) {
      auto options = unsignedValue(notification.userInfo, avfoundation::AVAudioSessionInterruptionOptionKey);
      constexpr auto kShouldResume =
          static_cast<std::uint64_t>(avfoundation::AVAudioSessionInterruptionOptions::shouldResume);
      // The options are a bit set, so the one bit is tested rather than the whole value compared.
      // Without it no event is sent and playback stays paused until something else starts it.
      if (options && (*options & kShouldResume) != 0) emitControl("play", 0);
    }
  }

  void routeChanged(const foundation::Notification& notification) {
    auto reason = unsignedValue(notification.userInfo, avfoundation::AVAudioSessionRouteChangeReasonKey);
    // The output in use has gone, for example unplugged headphones; pausing keeps the sound from
    // carrying on through the speaker. Other route changes are ignored.
    if (reason == static_cast<std::uint64_t>(avfoundation::AVAudioSessionRouteChangeReason::oldDeviceUnavailable)) {
      emitControl("pause", 0);
    }
  }

  void mediaServicesReset(const foundation::Notification&) {
    // A reset loses the session's category and activation. They are restored only while something
    // is shown or the session is in use, so a reset after endNow does not take audio from other
    // apps.
    if (isSessionActive_ || !nowPlayingInfo_.empty()) activatePlaybackSession();
  }

  // ---- what is published ----

  void publish() { mediaplayer::MPNowPlayingInfoCenter::defaultCenter().setNowPlayingInfo(nowPlayingInfo_); }

  static void set(NowPlayingInfo& info, std::string_view key, mediaplayer::NowPlayingValue value) {
    info[std::string(key)] = std::move(value);
  }

  // Starts from an empty dictionary, so an artist, album, duration or artwork that this update
  // lacks disappears instead of lingering from the previous track. Rate and live flag come from
  // the last setPlaybackMeta.
  void rebuild(const std::string& title, const std::string& cover, const std::string& artist, const std::string& album,
               bool isPlaying, double position, double duration) {
    ensureAudioSessionAndCommands();
    lastIsPlaying_ = isPlaying;
    NowPlayingInfo info;
    set(info, mediaplayer::MPMediaItemPropertyTitle, title);
    if (!artist.empty()) set(info, mediaplayer::MPMediaItemPropertyArtist, artist);
    if (!album.empty()) set(info, mediaplayer::MPMediaItemPropertyAlbumTitle, album);
    set(info, mediaplayer::MPNowPlayingInfoPropertyElapsedPlaybackTime, position >= 0 ? position : 0.0);
    // A duration of 0 or less is left out, and the entry is marked as a live stream below.
    if (duration > 0) set(info, mediaplayer::MPMediaItemPropertyPlaybackDuration, duration);
    set(info, mediaplayer::MPNowPlayingInfoPropertyDefaultPlaybackRate, 1.0);
    set(info, mediaplayer::MPNowPlayingInfoPropertyPlaybackRate, isPlaying ? std::max(currentRate_, 0.25) : 0.0);
    set(info, mediaplayer::MPNowPlayingInfoPropertyIsLiveStream, duration <= 0 || currentIsLive_);

    // The trimmed text is both the cache key and the identity of the current cover, so surrounding
    // spaces do not cause a second load.
    const std::string coverText = foundation::trimWhitespaceAndNewlines(cover);
    auto cached = coverText.empty() ? std::nullopt : artworkCache_.object(coverText);
    if (coverText.empty() || cached) {
      // No load is needed, so a running one is for an outdated cover or superfluous. Changing
      // lastCoverUrl_ also stops a result already on its way from being shown over this track.
      forgetArtworkTask();
      lastCoverUrl_ = coverText;
      if (cached) set(info, mediaplayer::MPMediaItemPropertyArtwork, *cached);
    }
    nowPlayingInfo_ = std::move(info);
    // Published at once without waiting for an uncached cover; showArtwork publishes a second time
    // when it arrives.
    publish();
    if (!coverText.empty() && !cached) loadArtworkIfNeeded(coverText);
  }

  void applyPlaybackMeta(double rate, bool isLive) {
    // NaN needs its own test, because std::max(NaN, 0.25) returns NaN. A rate of 0 becomes 0.25:
    // pausing is expressed by isPlaying, which publishes 0, and not by this rate.
    currentRate_ = std::isnan(rate) ? 0.25 : std::max(rate, 0.25);
    currentIsLive_ = isLive;
    // The values are kept all the same, and the next rebuild uses them.
    if (nowPlayingInfo_.empty()) return;
    set(nowPlayingInfo_, mediaplayer::MPNowPlayingInfoPropertyDefaultPlaybackRate, 1.0);
    set(nowPlayingInfo_, mediaplayer::MPNowPlayingInfoPropertyPlaybackRate, lastIsPlaying_ ? currentRate_ : 0.0);
    set(nowPlayingInfo_, mediaplayer::MPNowPlayingInfoPropertyIsLiveStream, isLive);
    publish();
  }

  // Clears what describes the current track but keeps the rate, the live flag, the favourite
  // state, the cached covers and the registrations for the next update. With lastCoverUrl_ and the
  // information empty, a cover that arrives late is cached and not shown.
  void endNow() {
    forgetArtworkTask();
    nowPlayingInfo_.clear();
    lastCoverUrl_.clear();
    lastIsPlaying_ = false;
    isSessionActive_ = false;
    // Passing none removes the entry from the lock screen; the session is then released with a
    // notice, so that other apps may resume their audio.
    mediaplayer::MPNowPlayingInfoCenter::defaultCenter().setNowPlayingInfo(std::nullopt);
    (void)session().setActive(false, avfoundation::AVAudioSessionSetActiveOptions::notifyOthersOnDeactivation);
  }

  // ---- covers ----

  void forgetArtworkTask() {
    if (artworkTask_) artworkTask_->cancel();
    artworkTask_.reset();
  }

  void loadArtworkIfNeeded(const std::string& cover) {
    // A running load of this cover, or one that failed: wait for another cover.
    if (cover == lastCoverUrl_ && artworkTask_) return;
    forgetArtworkTask();
    lastCoverUrl_ = cover;
    // A leading slash means a plain file path, which has no scheme to parse; anything else must be
    // a URL.
    auto url = cover.starts_with("/") ? std::optional(foundation::URL::fileURL(cover)) : foundation::URL::parse(cover);
    if (!url) return;
    if (url->isFileURL()) {
      loadFileCover(*url, cover);
    } else {
      loadNetworkCover(*url, cover);
    }
  }

  void loadFileCover(const foundation::URL& url, const std::string& cover) {
    // Reading and decoding stay off the main queue. This load has no task to cancel, so an
    // outdated result is held back only by the comparison in showArtwork.
    dispatch::globalQueue(dispatch::QoS::userInitiated)->async([self = weakSelf(this), url, cover] {
      auto data = foundation::dataContentsOf(url, kMaxCoverBytes);
      auto artwork = data ? makeArtwork(data.value()) : nullptr;
      if (!artwork) return;
      dispatch::mainQueue()->async([self, cover, artwork] {
        if (auto module = self.lock()) module->showArtwork(cover, artwork);
      });
    });
  }

  void loadNetworkCover(const foundation::URL& url, const std::string& cover) {
    foundation::URLRequest request(url);
    request.timeoutInterval = kCoverTimeoutSeconds;
    request.bodyCap = kMaxCoverBytes;
    request.setValue(settings::value("web_origin") + "/", "Referer");
    // The completion needs to know its own task, which does not exist until dataTask returns, so
    // it shares this slot, filled afterwards. The slot is weak so that the task and its completion
    // do not keep each other alive.
    auto thisTask = std::make_shared<std::weak_ptr<foundation::URLSessionDataTask>>();
    auto task = foundation::URLSession::shared()->dataTask(
        std::move(request), [self = weakSelf(this), cover, thisTask](std::optional<foundation::URLSession::Bytes> data,
                                                                     std::shared_ptr<const foundation::URLResponse>,
                                                                     std::optional<foundation::Error>) {
          // The status is not looked at: any body that decodes is shown.
          auto artwork = data ? makeArtwork(*data) : nullptr;
          // On failure artworkTask_ stays set on purpose: loadArtworkIfNeeded then sees the same
          // cover as already tried and does not request it again at every update. On success it is
          // reset, so a cover evicted from the cache can be loaded anew.
          if (!artwork) return;
          dispatch::mainQueue()->async([self, cover, artwork, thisTask] {
            auto module = self.lock();
            if (!module) return;
            // Only this very load is forgotten; a newer one stays cancellable.
            if (auto mine = thisTask->lock(); mine && module->artworkTask_ == mine) module->artworkTask_.reset();
            module->showArtwork(cover, artwork);
          });
        });
    *thisTask = task;
    artworkTask_ = task;
    // Started last, so the slot and artworkTask_ are both set before the completion can run.
    task->resume();
  }

  // Cached in any case; shown only while the cover is still the current one.
  void showArtwork(const std::string& cover, const ArtworkPtr& artwork) {
    artworkCache_.setObject(artwork, cover);
    // The track may have changed or ended while the cover loaded; the cached copy then serves a
    // later update that names it.
    if (cover != lastCoverUrl_ || nowPlayingInfo_.empty()) return;
    set(nowPlayingInfo_, mediaplayer::MPMediaItemPropertyArtwork, artwork);
    publish();
  }

  std::mutex listenersLock_;
  bool hasListeners_ = false;  // guarded by listenersLock_
  // The rest: main queue only.
  bool commandsRegistered_ = false;
  bool observersRegistered_ = false;
  // Records that an update asked for the session, not that activation succeeded.
  bool isSessionActive_ = false;
  // The full copy of what was last published; empty means that nothing is shown, and the amending
  // methods rely on that.
  NowPlayingInfo nowPlayingInfo_;
  std::string lastCoverUrl_;
  // Kept at 0.25 or above by applyPlaybackMeta.
  double currentRate_ = 1.0;
  bool currentIsLive_ = false;
  bool currentFavoriteState_ = false;
  bool lastIsPlaying_ = false;
  // Set while a network cover loads and also after it failed; null for file covers and after
  // success.
  std::shared_ptr<foundation::URLSessionDataTask> artworkTask_;
  foundation::NSCache<std::string, ArtworkPtr> artworkCache_;
  // The pointers refer to the shared command centre's commands, which the module does not own.
  std::vector<std::pair<MPRemoteCommand*, mediaplayer::MPRemoteCommandTarget>> commandTargets_;
  std::vector<foundation::NotificationCenter::ObserverToken> notificationObservers_;
};

namespace {

// Each selector has one colon per parameter of its method, so the two must change together. None
// takes a resolver: JavaScript gets no result from these calls.
const jshost::Binder kRadioServiceBinding{{
    .className = "RadioServiceModule",
    .create = [] { return std::make_shared<RadioServiceModule>(); },
    .methods =
        {
            jshost::method("updateMedia:cover:isPlaying:position:duration:", &RadioServiceModule::updateMedia),
            jshost::method("updateMediaEx:cover:artist:album:isPlaying:position:duration:",
                           &RadioServiceModule::updateMediaEx),
            jshost::method("syncPosition:", &RadioServiceModule::syncPosition),
            jshost::method("setPlaybackMeta:isLive:", &RadioServiceModule::setPlaybackMeta),
            jshost::method("setFavoriteState:", &RadioServiceModule::setFavoriteState),
            jshost::method("updateLyric:", &RadioServiceModule::updateLyric),
            jshost::method("end", &RadioServiceModule::end),
        },
}};

}  // namespace
}  // namespace vesk::media
