/*
 * Connects a JavaScript API to a real-time audio and video engine, and the engine's pictures to
 * native views. Methods that touch the engine hop to the main queue, where engine_, the active
 * room and streams and the registry are used without a lock. Video views enter themselves in the
 * shared registry, which pairs them with the wanted preview and streams in whichever order the two
 * arrive. An engine is replaced by destroying the old one, waiting for its completion and only
 * then creating the next. Engine callbacks go the other way, as events through emitEvent.
 */
#include "media/TalvixRtcModule.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "avfoundation/AVCaptureDevice.h"
#include "jshost/Registry.h"
#include "uikit/UIApplication.h"

namespace vesk::media {
namespace {

using jshost::Array;
using jshost::Dictionary;
using jshost::PromiseReject;
using jshost::PromiseResolve;

// These reach JavaScript as rejection messages beside the codes E_PARAM, E_ZEGO_INIT, E_STATE and
// E_CANCELLED; the codes are what tells the cases apart.
constexpr const char* kInvalidCredentials = "无效的 ZEGO appId 或 appSign";
constexpr const char* kInitFailed = "初始化音视频引擎失败";
constexpr const char* kNoEngine = "音视频引擎未初始化";
constexpr const char* kNoRoomOrUser = "缺少有效的房间或用户标识";
constexpr const char* kNoStreamId = "缺少有效的 streamId";
constexpr const char* kEngineDestroyed = "音视频引擎已销毁";

// supportedEvents lists the same eleven names, so a new event has to be added in both places.
constexpr const char* kDebugError = "TalvixRtc:debugError";
constexpr const char* kRoomStateUpdate = "TalvixRtc:roomStateUpdate";
constexpr const char* kRoomStreamUpdate = "TalvixRtc:roomStreamUpdate";
constexpr const char* kPublisherStateUpdate = "TalvixRtc:publisherStateUpdate";
constexpr const char* kPlayerStateUpdate = "TalvixRtc:playerStateUpdate";
constexpr const char* kCapturedSoundLevel = "TalvixRtc:capturedSoundLevel";
constexpr const char* kAudioRouteChange = "TalvixRtc:audioRouteChange";
constexpr const char* kPublisherFirstFrame = "TalvixRtc:publisherFirstFrame";
constexpr const char* kPlayerFirstFrame = "TalvixRtc:playerFirstFrame";
constexpr const char* kVideoSizeChanged = "TalvixRtc:videoSizeChanged";
constexpr const char* kLocalDeviceException = "TalvixRtc:localDeviceException";

constexpr const char* kLocalRole = "local";
constexpr const char* kRemoteRole = "remote";
constexpr const char* kFillMode = "fill";
constexpr const char* kFitMode = "fit";

VeskTalvixVideoRegistry& registry() { return VeskTalvixVideoRegistry::shared(); }

// The engine takes a 32-bit app id; larger numbers saturate.
std::uint32_t engineAppId(double appId) {
  constexpr double kLargest = 4294967295.0;
  // Compared before the cast, because converting a double beyond the 32-bit range is undefined
  // behaviour. createEngine lets only numbers above 0 come this far, which keeps NaN and negatives
  // out. A fraction is cut off.
  return appId >= kLargest ? UINT32_MAX : static_cast<std::uint32_t>(appId);
}

// Shifts 3 to 8 up by one and turns everything else into 3: 3 gives 4, 8 gives 9, while 2 and 9
// both give 3. The range is tested in 64 bits, before the narrowing.
int mapScenario(std::int64_t scenario) { return scenario >= 3 && scenario <= 8 ? static_cast<int>(scenario + 1) : 3; }

std::string mapAudioRoute(int route) {
  static const char* const kNames[] = {"speaker", "headphone", "bluetooth", "receiver", "usb", "airplay"};
  // As unsigned, a negative route becomes a huge number, so the one comparison below refuses both
  // ends: -1 and 6 are each "unknown".
  auto number = static_cast<unsigned>(route);
  return number < std::size(kNames) ? kNames[number] : "unknown";
}

int soundLevelInterval(std::int64_t intervalMs) {
  // Clamped in 64 bits before the cast, so a huge number cannot wrap into the range: 50 becomes
  // 100 and 5000 becomes 3000.
  return static_cast<int>(std::clamp<std::int64_t>(intervalMs, 100, 3000));
}

// The state each new engine starts from: portrait video, microphone muted and camera off. Nothing
// is captured until JavaScript calls muteMicrophone(false) or enableCamera(true). Fields not set
// here keep the preset's values.
void applyFixedSettings(zego::Engine& engine) {
  zego::VideoConfig config = zego::VideoConfig::fromPreset(4);
  config.captureWidth = 720;
  config.captureHeight = 1280;
  config.encodeWidth = 720;
  config.encodeHeight = 1280;
  config.fps = 20;
  config.bitrate = 1200;
  engine.setVideoConfig(config);
  engine.useFrontCamera(true);
  engine.setVideoMirrorMode(0);
  engine.muteMicrophone(true);
  engine.enableCamera(false);
  engine.setAudioRouteToSpeaker(true);
}

// Stops everything the old engine may still be doing, before it is destroyed.
void windDown(zego::Engine& engine, const std::string& roomId, const std::set<std::string>& streams) {
  engine.stopSoundLevelMonitor();
  engine.muteMicrophone(true);
  engine.enableCamera(false);
  engine.stopPublishingStream();
  engine.stopPreview();
  // Streams are stopped before the room they were played in is left.
  for (const std::string& stream : streams) engine.stopPlayingStream(stream);
  if (!roomId.empty()) engine.logoutRoom(roomId);
  // Last, so the engine has no module to report to while it is being destroyed.
  engine.setEventHandler({});
}

// Names only what is missing: with the camera granted and the microphone refused, the text asks
// for the microphone. The empty string means nothing is missing.
std::string permissionMessage(bool camera, bool microphone) {
  if (camera && microphone) return "";
  if (camera) return "请在系统设置中授予麦克风权限后再进入云握手";
  if (microphone) return "请在系统设置中授予相机权限后再进入云握手";
  return "请在系统设置中授予相机和麦克风权限后再进入云握手";
}

// bluetoothGranted is a constant, since no Bluetooth permission is requested here; granted depends
// on the other two alone.
Dictionary permissionRecord(bool camera, bool microphone) {
  return {{"granted", camera && microphone},
          {"cameraGranted", camera},
          {"micGranted", microphone},
          {"bluetoothGranted", true},
          {"message", permissionMessage(camera, microphone)}};
}

// An absent text becomes "", so JavaScript finds a string in these fields in every event.
std::string text(const zego::Text& value) { return value.value_or(""); }

// The common shape of the room, publisher and player state events, which differ only in the id's
// key: "roomId" for the first, "streamId" for the others.
Dictionary stateBody(const char* idKey, const zego::Text& id, int state, int errorCode) {
  return {{idKey, text(id)}, {"state", state}, {"errorCode", errorCode}};
}

Dictionary streamEntry(const zego::Stream& stream) {
  Dictionary entry;
  entry["streamId"] = text(stream.streamID);
  entry["userId"] = text(stream.userID);
  entry["userName"] = text(stream.userName);
  entry["extraInfo"] = text(stream.extraInfo);
  return entry;
}

// Fractions are dropped, so 719.6 is reported as 719. The local picture has no stream id and is
// sent with "".
Dictionary sizeBody(const char* role, const zego::Text& streamId, zego::Size size) {
  return {{"role", role},
          {"streamId", text(streamId)},
          {"width", std::trunc(size.width)},
          {"height", std::trunc(size.height)}};
}

zego::Canvas canvasFor(std::shared_ptr<TalvixVideoView> view, unsigned viewMode) {
  zego::Canvas canvas(std::move(view));
  canvas.viewMode = static_cast<int>(viewMode);
  return canvas;
}

}  // namespace

// ---- registry ----

VeskTalvixVideoRegistry& VeskTalvixVideoRegistry::shared() {
  // Never deleted, so a view destroyed late in the process still finds it. The module and the
  // views have no other link than this object.
  static auto* instance = new VeskTalvixVideoRegistry();
  return *instance;
}

// Holds the engine weakly; the module owns it. Null also forgets the wanted preview and streams,
// because they belonged to the engine that is going, but registered views stay and serve the next
// engine.
void VeskTalvixVideoRegistry::setEngine(const std::shared_ptr<zego::Engine>& engine) {
  engine_ = engine;
  if (!engine) {
    previewWanted_ = false;
    playingStreams_.clear();
    return;
  }
  syncLocal();
  for (const std::string& streamId : playingStreams_) syncRemote(streamId);
}

// Needs no view yet: if none is registered, the preview starts when registerLocalView calls
// syncLocal.
void VeskTalvixVideoRegistry::setPreviewWanted(bool wanted) {
  previewWanted_ = wanted;
  syncLocal();
}

// The wish is stored before syncRemote, which ignores streams not in playingStreams_. Stopping
// does not remove the stream's views, so playing it again finds them.
void VeskTalvixVideoRegistry::setPlayingStream(const std::string& streamId, bool wanted) {
  if (streamId.empty()) return;
  if (wanted) {
    playingStreams_.insert(streamId);
    syncRemote(streamId);
    return;
  }
  playingStreams_.erase(streamId);
  if (auto engine = engine_.lock()) engine->stopPlayingStream(streamId);
}

// There is one local view, and the latest to register takes the place of the one before.
void VeskTalvixVideoRegistry::registerLocalView(const std::shared_ptr<TalvixVideoView>& view, unsigned viewMode) {
  localView_ = view;
  localMode_ = viewMode;
  syncLocal();
}

void VeskTalvixVideoRegistry::unregisterLocalView(const TalvixVideoView& view) {
  // A view that has been replaced must not stop its successor's preview: if A registers, then B,
  // A's leaving changes nothing.
  if (localView_.lock().get() != &view) return;
  localView_.reset();
  // previewWanted_ stays as it was, so the next local view to register gets the preview without
  // another call from JavaScript.
  if (auto engine = engine_.lock()) engine->stopPreview();
}

void VeskTalvixVideoRegistry::registerRemoteView(const std::shared_ptr<TalvixVideoView>& view,
                                                 const std::string& streamId, unsigned viewMode) {
  if (streamId.empty()) return;
  auto& views = remoteViews_[streamId];
  // Removing the view first keeps it from being listed twice. Registering again therefore updates
  // its mode and moves it to the end, which makes it the one shown.
  std::erase_if(views, [&](const RemoteView& entry) { return entry.view == view; });
  views.push_back({view, viewMode});
  syncRemote(streamId);
}

void VeskTalvixVideoRegistry::unregisterRemoteView(const TalvixVideoView& view, const std::string& streamId) {
  auto found = remoteViews_.find(streamId);
  if (found == remoteViews_.end()) return;
  auto& views = found->second;
  auto entry = std::find_if(views.begin(), views.end(), [&](const RemoteView& e) { return e.view.get() == &view; });
  if (entry == views.end()) return;
  // The last entry is the one on show. It is tested before the erase, which invalidates the
  // iterator. With A and B registered in that order, removing A needs no engine call, while
  // removing B gives the stream back to A.
  const bool wasShown = std::next(entry) == views.end();
  views.erase(entry);
  if (views.empty()) {
    // No empty list is kept: syncRemote takes back() of any list it finds, which needs at least
    // one view.
    remoteViews_.erase(found);
  } else if (wasShown) {
    // The earlier view takes over, so the engine lets go of the leaving one.
    syncRemote(streamId);
  }
}

// Brings the engine in line with previewWanted_ and the local view, and may be repeated at will. A
// preview that is wanted but has no view simply waits.
void VeskTalvixVideoRegistry::syncLocal() {
  auto engine = engine_.lock();
  if (!engine) return;
  if (!previewWanted_) {
    engine->stopPreview();
    return;
  }
  if (auto view = localView_.lock()) engine->startPreview(canvasFor(view, localMode_));
}

// Does nothing for a stream nobody asked to play, so a view may register long before
// startPlayingStream.
void VeskTalvixVideoRegistry::syncRemote(const std::string& streamId) {
  auto engine = engine_.lock();
  if (!engine || !playingStreams_.contains(streamId)) return;
  auto found = remoteViews_.find(streamId);
  if (found == remoteViews_.end()) {
    // Starts the stream without a canvas. A view that registers later leads back here and starts
    // it again with one.
    engine->startPlayingStream(streamId, std::nullopt);
    return;
  }
  const RemoteView& shown = found->second.back();
  engine->startPlayingStream(streamId, canvasFor(shown.view, shown.viewMode));
}

// ---- view ----

TalvixVideoView::TalvixVideoView() : UIView(uikit::CGRect{}) { setBackgroundColor(uikit::UIColor::black()); }

// The setters share this: an unchanged value returns early, so setting the same property again
// causes no engine call. Both arguments must deduce the same T, which is why callers wrap their
// constants in std::string.
template <class T>
void TalvixVideoView::update(T& field, T value) {
  if (field == value) return;
  field = std::move(value);
  syncRegistration();
}

// Only the exact text "local" selects the local role; anything else, the empty string included,
// counts as remote.
void TalvixVideoView::setStreamRole(const std::string& role) {
  update(streamRole_, std::string(role == kLocalRole ? kLocalRole : kRemoteRole));
}

void TalvixVideoView::setStreamId(const std::string& streamId) { update(streamId_, streamId); }

// Only "fill" selects filling; any other text means "fit".
void TalvixVideoView::setViewMode(const std::string& mode) {
  update(viewMode_, std::string(mode == kFillMode ? kFillMode : kFitMode));
}

// Switching off unregisters the view even while it is in a window, and switching on registers it
// again.
void TalvixVideoView::setActive(bool active) { update(active_, active); }

// The registry holds remote views by shared pointer, so a view that stayed registered after
// leaving its window would be kept alive by it.
void TalvixVideoView::didMoveToWindow() {
  UIView::didMoveToWindow();
  if (window()) {
    syncRegistration();
  } else {
    unregisterCurrent();
  }
}

// Derives the registration from the current fields, so properties and window may arrive in any
// order and the last one needed completes it.
void TalvixVideoView::syncRegistration() {
  if (!active_ || !window()) {
    unregisterCurrent();
    return;
  }
  const bool isRemote = streamRole_ == kRemoteRole;
  // Leaves the old place before taking a new one. Going from stream "a" to "b" unregisters from
  // "a" first; going to "" only unregisters. A change of mode alone skips this, because
  // registering again replaces the mode.
  if (registeredRole_ &&
      (*registeredRole_ != streamRole_ || (isRemote && registeredStreamId_.value_or("") != streamId_))) {
    unregisterCurrent();
  }
  const unsigned viewMode = viewMode_ == kFillMode ? 1 : 0;
  // Requires the view to be owned by a shared pointer, as the manager's make_shared provides.
  auto self = std::static_pointer_cast<TalvixVideoView>(shared_from_this());
  if (!isRemote) {
    registeredRole_ = kLocalRole;
    registeredStreamId_ = "";
    registry().registerLocalView(self, viewMode);
    return;
  }
  // A remote view without an id waits here, unregistered, until setStreamId brings one.
  if (streamId_.empty()) return;
  registeredRole_ = kRemoteRole;
  registeredStreamId_ = streamId_;
  registry().registerRemoteView(self, streamId_, viewMode);
}

// Goes by the recorded role and id rather than the fields, which a setter has already changed by
// now. The exchange clears the record first, so a second call finds nothing to do.
void TalvixVideoView::unregisterCurrent() {
  if (!registeredRole_) return;
  const std::string role = *std::exchange(registeredRole_, std::nullopt);
  const std::string streamId = std::exchange(registeredStreamId_, std::nullopt).value_or("");
  if (role == kLocalRole) {
    registry().unregisterLocalView(*this);
  } else if (!streamId.empty()) {
    registry().unregisterRemoteView(*this, streamId);
  }
}

std::shared_ptr<uikit::UIView> TalvixVideoViewManager::view() { return std::make_shared<TalvixVideoView>(); }

// ---- module: events ----

std::vector<std::string> TalvixRtc::supportedEvents() const {
  return {kDebugError,          kRoomStateUpdate,    kRoomStreamUpdate, kPublisherStateUpdate,
          kPlayerStateUpdate,   kCapturedSoundLevel, kAudioRouteChange, kPublisherFirstFrame,
          kPlayerFirstFrame,    kVideoSizeChanged,   kLocalDeviceException};
}

// Dropped at once while nobody listens; sendEvent looks again on the main queue.
void TalvixRtc::emitEvent(std::string name, Dictionary body) {
  if (listenerCount() == 0) return;
  // Held weakly, so an event still waiting does not keep a released module alive. The main queue
  // is serial, so events keep the order in which they were queued.
  dispatch::mainQueue()->async([weak = weakSelf(this), name = std::move(name), body = std::move(body)]() mutable {
    if (auto self = weak.lock()) self->sendEvent(name, std::move(body));
  });
}

void TalvixRtc::onDebugError(int errorCode, const zego::Text& funcName, const zego::Text& info) {
  emitEvent(kDebugError, {{"errorCode", errorCode}, {"funcName", text(funcName)}, {"info", text(info)}});
}

void TalvixRtc::onRoomStateUpdate(int state, int errorCode, const zego::Text&, const zego::Text& roomID) {
  emitEvent(kRoomStateUpdate, stateBody("roomId", roomID, state, errorCode));
}

void TalvixRtc::onRoomStreamUpdate(int updateType, const std::vector<zego::Stream>& streams, const zego::Text&,
                                   const zego::Text& roomID) {
  // updateType is passed on as the engine's number and applies to the list as a whole.
  Array list;
  for (const zego::Stream& stream : streams) list.emplace_back(streamEntry(stream));
  emitEvent(kRoomStreamUpdate, {{"roomId", text(roomID)}, {"updateType", updateType}, {"streamList", list}});
}

void TalvixRtc::onPublisherStateUpdate(int state, int errorCode, const zego::Text&, const zego::Text& streamID) {
  emitEvent(kPublisherStateUpdate, stateBody("streamId", streamID, state, errorCode));
}

void TalvixRtc::onPlayerStateUpdate(int state, int errorCode, const zego::Text&, const zego::Text& streamID) {
  emitEvent(kPlayerStateUpdate, stateBody("streamId", streamID, state, errorCode));
}

// An absent level is reported as 0.
void TalvixRtc::onCapturedSoundLevelUpdate(std::optional<double> soundLevel) {
  emitEvent(kCapturedSoundLevel, {{"soundLevel", soundLevel.value_or(0)}});
}

void TalvixRtc::onAudioRouteChange(int route) { emitEvent(kAudioRouteChange, {{"route", mapAudioRoute(route)}}); }

void TalvixRtc::onPublisherCapturedVideoFirstFrame(int channel) {
  emitEvent(kPublisherFirstFrame, {{"channel", channel}});
}

void TalvixRtc::onPlayerRecvVideoFirstFrame(const zego::Text& streamID) {
  emitEvent(kPlayerFirstFrame, {{"streamId", text(streamID)}});
}

void TalvixRtc::onPublisherVideoSizeChanged(zego::Size size, int) {
  emitEvent(kVideoSizeChanged, sizeBody(kLocalRole, std::nullopt, size));
}

void TalvixRtc::onPlayerVideoSizeChanged(zego::Size size, const zego::Text& streamID) {
  emitEvent(kVideoSizeChanged, sizeBody(kRemoteRole, streamID, size));
}

void TalvixRtc::onLocalDeviceExceptionOccurred(int exceptionType, int deviceType, const zego::Text& deviceID) {
  emitEvent(kLocalDeviceException,
            {{"exceptionType", exceptionType}, {"deviceType", deviceType}, {"deviceId", text(deviceID)}});
}

// ---- module: methods ----

void TalvixRtc::runOnMain(dispatch::Work work) {
  // keep holds the module until the work has run, which is what lets callers capture a bare this.
  // The call returns at once, and work runs in the order it was submitted.
  dispatch::mainQueue()->async([keep = shared_from_this(), work = std::move(work)] { work(); });
}

// The engine is looked up when the action runs, not when it is submitted. With none present the
// action is dropped silently, as the methods using this have no promise to reject.
void TalvixRtc::runWithEngine(std::function<void(zego::Engine&)> action) {
  runOnMain([this, action = std::move(action)] {
    if (engine_) action(*engine_);
  });
}

void TalvixRtc::requestPermissions(PromiseResolve resolve, PromiseReject) {
  using avfoundation::AVCaptureDevice;
  using avfoundation::AVMediaType;
  // The microphone is requested only after the camera has been answered, so the two system prompts
  // come one after the other. A refusal is no rejection: it shows in the resolved record.
  AVCaptureDevice::requestAccess(AVMediaType::video, [resolve](bool camera) {
    AVCaptureDevice::requestAccess(AVMediaType::audio,
                                   [resolve, camera](bool microphone) { resolve(permissionRecord(camera, microphone)); });
  });
}

void TalvixRtc::createEngine(double appId, const std::string& appSign, std::int64_t scenario, PromiseResolve resolve,
                             PromiseReject reject) {
  runOnMain([this, appId, appSign, scenario, resolve, reject] {
    // Written as a negation so that NaN is refused as well; appId <= 0 would let it through.
    if (!(appId > 0) || appSign.empty()) {
      reject("E_PARAM", kInvalidCredentials);
      return;
    }
    zego::EngineProfile profile{.appID = engineAppId(appId), .appSign = appSign, .scenario = mapScenario(scenario)};
    // The promise travels with the request and is settled later, by createNow or by
    // cancelWaitingCreations.
    waitingCreations_.push_back({std::move(profile), resolve, reject});
    advanceCreations();
  });
}

// One creation at a time: a present engine is destroyed first, and nothing is
// created while a destroy is still running, so every engine made has an owner.
void TalvixRtc::advanceCreations() {
  // A failed creation leaves engine_ empty, so the loop tries the next one straight away. If A and
  // B wait together, A is created and its promise resolved, then A is destroyed to make room for
  // B; the last request ends up with the engine.
  while (destroysInFlight_ == 0 && !waitingCreations_.empty()) {
    if (engine_) {
      replaceEngine();
      // B stays in the list meanwhile; destroyFinished comes back here once the old engine is
      // gone.
      return;
    }
    WaitingCreation next = std::move(waitingCreations_.front());
    waitingCreations_.pop_front();
    createNow(next);
  }
}

void TalvixRtc::replaceEngine() {
  auto old = std::move(engine_);
  registry().setEngine(nullptr);
  // No caller waits for this destroy, so there is no work to pass along.
  destroyOldEngine(std::move(old), {});
}

void TalvixRtc::createNow(const WaitingCreation& creation) {
  // The engine gets the module weakly as its event handler, so the two do not keep each other
  // alive.
  auto engine = zego::Engine::create(creation.profile, weakSelf(this));
  if (!engine) {
    creation.reject("E_ZEGO_INIT", kInitFailed);
    return;
  }
  engine_ = std::move(engine);
  // The room and streams remembered so far belonged to the previous engine.
  activeRoomId_.clear();
  activePlayingStreams_.clear();
  registry().setEngine(engine_);
  // Applied before the promise resolves, so the caller's next step meets an engine that is already
  // muted and configured.
  applyFixedSettings(*engine_);
  creation.resolve(true);
}

void TalvixRtc::cancelWaitingCreations() {
  // The list is emptied before the first rejection, so the loop walks a private copy and each
  // waiting promise is settled exactly once.
  for (WaitingCreation& creation : std::exchange(waitingCreations_, {})) {
    creation.reject("E_CANCELLED", kEngineDestroyed);
  }
}

// Pairs each increment with one decrement in destroyFinished; a count left above zero would block
// all later creations. The completion runs on the engine's thread, so it goes back to the main
// queue before touching the counter.
void TalvixRtc::destroyOldEngine(std::shared_ptr<zego::Engine> engine, dispatch::Work onEngineThread) {
  // Raised before the call, so the destroy is already counted when anything else looks at the
  // list.
  ++destroysInFlight_;
  zego::Engine::destroy(std::move(engine), [weak = weakSelf(this), onEngineThread = std::move(onEngineThread)] {
    // Runs before the hop, so a destroyEngine promise is resolved before the next creation can
    // begin.
    if (onEngineThread) onEngineThread();
    dispatch::mainQueue()->async([weak] {
      if (auto self = weak.lock()) self->destroyFinished();
    });
  });
}

void TalvixRtc::destroyFinished() {
  --destroysInFlight_;
  advanceCreations();
}

void TalvixRtc::destroyEngine(PromiseResolve resolve, PromiseReject) {
  runOnMain([this, resolve] {
    // A creation still waiting for an earlier destroy must not bring an engine back.
    cancelWaitingCreations();
    auto old = std::move(engine_);
    // Taken out here because windDown still needs the values after the module's own state has been
    // cleared.
    const std::string roomId = std::exchange(activeRoomId_, {});
    const std::set<std::string> streams = std::exchange(activePlayingStreams_, {});
    // Detached before the wind-down, so a view change cannot start anything on the engine that is
    // leaving.
    registry().setEngine(nullptr);
    // Undoes setKeepScreenOn, even when there is no engine to destroy.
    uikit::UIApplication::shared().setIdleTimerDisabled(false);
    if (!old) {
      resolve(true);
      return;
    }
    windDown(*old, roomId, streams);
    // Resolved only when the engine reports its end, and on that thread rather than the main
    // queue.
    destroyOldEngine(std::move(old), [resolve] { resolve(true); });
  });
}

void TalvixRtc::startPreview(bool mirror, PromiseResolve resolve, PromiseReject reject) {
  runOnMain([this, mirror, resolve, reject] {
    if (!engine_) {
      reject("E_STATE", kNoEngine);
      return;
    }
    // true sends mode 0, the same one applyFixedSettings starts with, and false sends 2.
    engine_->setVideoMirrorMode(mirror ? 0 : 2);
    // The promise resolves even if no local view exists yet; the picture then begins with the
    // view's registration.
    registry().setPreviewWanted(true);
    resolve(true);
  });
}

void TalvixRtc::stopPreview(PromiseResolve resolve, PromiseReject) {
  runOnMain([resolve] {
    registry().setPreviewWanted(false);
    resolve(true);
  });
}

void TalvixRtc::loginRoom(const std::string& roomId, const std::string& userId, const std::string& userName,
                          PromiseResolve resolve, PromiseReject reject) {
  runOnMain([this, roomId, userId, userName, resolve, reject] {
    if (!engine_) {
      reject("E_STATE", kNoEngine);
      return;
    }
    if (roomId.empty() || userId.empty()) {
      reject("E_PARAM", kNoRoomOrUser);
      return;
    }
    // Remembered so that destroyEngine can log out of this room.
    activeRoomId_ = roomId;
    // An empty name is replaced by the user id.
    zego::User user{.userID = userId, .userName = userName.empty() ? userId : userName};
    zego::RoomConfig config = zego::RoomConfig::defaultConfig();
    config.isUserStatusNotify = true;
    engine_->loginRoom(roomId, user, config);
    // Says that the request was handed to the engine, not that the room was joined; state changes
    // arrive as roomStateUpdate events.
    resolve(true);
  });
}

void TalvixRtc::logoutRoom(const std::string& roomId, PromiseResolve resolve, PromiseReject) {
  runOnMain([this, roomId, resolve] {
    // The set is moved out first, so the loop below works on its own copy. All streams and the
    // preview end here, whichever room was named.
    const std::set<std::string> streams = std::exchange(activePlayingStreams_, {});
    activeRoomId_.clear();
    for (const std::string& stream : streams) registry().setPlayingStream(stream, false);
    registry().setPreviewWanted(false);
    if (engine_) {
      engine_->stopPublishingStream();
      // An empty id leaves every room instead of one.
      if (roomId.empty()) {
        engine_->logoutAllRooms();
      } else {
        engine_->logoutRoom(roomId);
      }
    }
    resolve(true);
  });
}

void TalvixRtc::startPublishingStream(const std::string& streamId, PromiseResolve resolve, PromiseReject reject) {
  runOnMain([this, streamId, resolve, reject] {
    if (!engine_) {
      reject("E_STATE", kNoEngine);
      return;
    }
    engine_->startPublishingStream(streamId);
    // Resolves without waiting for the stream to be live; progress comes as publisherStateUpdate
    // events.
    resolve(true);
  });
}

void TalvixRtc::stopPublishingStream(PromiseResolve resolve, PromiseReject) {
  runOnMain([this, resolve] {
    if (engine_) engine_->stopPublishingStream();
    resolve(true);
  });
}

void TalvixRtc::startPlayingStream(const std::string& streamId, PromiseResolve resolve, PromiseReject reject) {
  runOnMain([this, streamId, resolve, reject] {
    // Tested before the engine, unlike in loginRoom: with both wrong, this method rejects with
    // E_PARAM and loginRoom with E_STATE.
    if (streamId.empty()) {
      reject("E_PARAM", kNoStreamId);
      return;
    }
    if (!engine_) {
      reject("E_STATE", kNoEngine);
      return;
    }
    // Kept twice on purpose: this set tells logoutRoom and destroyEngine what to stop, while the
    // registry's set pairs streams with views. The registry makes the engine call because it knows
    // the canvas.
    activePlayingStreams_.insert(streamId);
    registry().setPlayingStream(streamId, true);
    resolve(true);
  });
}

void TalvixRtc::stopPlayingStream(const std::string& streamId, PromiseResolve resolve, PromiseReject) {
  runOnMain([this, streamId, resolve] {
    // An empty id is ignored and still resolves true, as does a call without an engine.
    if (!streamId.empty()) {
      activePlayingStreams_.erase(streamId);
      registry().setPlayingStream(streamId, false);
    }
    resolve(true);
  });
}

void TalvixRtc::muteMicrophone(bool mute) {
  runWithEngine([mute](zego::Engine& engine) { engine.muteMicrophone(mute); });
}

void TalvixRtc::mutePlayStreamAudio(const std::string& streamId, bool mute) {
  runWithEngine([streamId, mute](zego::Engine& engine) { engine.mutePlayStreamAudio(mute, streamId); });
}

void TalvixRtc::enableCamera(bool enable) {
  runWithEngine([enable](zego::Engine& engine) { engine.enableCamera(enable); });
}

void TalvixRtc::useFrontCamera(bool front) {
  runWithEngine([front](zego::Engine& engine) { engine.useFrontCamera(front); });
}

void TalvixRtc::setAudioRouteToSpeaker(bool speaker) {
  runWithEngine([speaker](zego::Engine& engine) { engine.setAudioRouteToSpeaker(speaker); });
}

void TalvixRtc::getAudioRoute(PromiseResolve resolve, PromiseReject) {
  // Without an engine the answer is "unknown", the same text as for a route outside the table.
  runOnMain([this, resolve] { resolve(engine_ ? mapAudioRoute(engine_->audioRouteType()) : "unknown"); });
}

void TalvixRtc::startSoundLevelMonitor(std::int64_t intervalMs) {
  runWithEngine([interval = soundLevelInterval(intervalMs)](zego::Engine& engine) {
    engine.startSoundLevelMonitor(interval);
  });
}

void TalvixRtc::stopSoundLevelMonitor() {
  runWithEngine([](zego::Engine& engine) { engine.stopSoundLevelMonitor(); });
}

void TalvixRtc::setKeepScreenOn(bool enable) {
  // A setting of the whole application that needs no engine, so it is not routed through
  // runWithEngine.
  runOnMain([enable] { uikit::UIApplication::shared().setIdleTimerDisabled(enable); });
}

// ---- declarations and bindings ----

namespace {

// The labels of each signature form the selector that the binding below repeats:
// "muteMicrophone:(BOOL)mute" becomes "muteMicrophone:". A method has to be added, renamed or
// given a new argument in both tables.
const jshost::Declarer kTalvixRtcDeclaration{{
    .className = "TalvixRtc",
    .exportedName = "TalvixRtc",
    .kind = jshost::BaseKind::eventEmitter,
    .moduleName = "TalvixRtc",
    .requiresMainQueueSetup = true,
    .methods =
        {
            {"", "requestPermissions:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "createEngine:(double)appId appSign:(NSString *)appSign scenario:(NSInteger)scenario "
                 "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "destroyEngine:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "startPreview:(BOOL)mirror resolver:(HostPromiseResolveBlock)resolve "
                 "rejecter:(HostPromiseRejectBlock)reject"},
            {"", "stopPreview:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "loginRoom:(NSString *)roomId userId:(NSString *)userId userName:(NSString *)userName "
                 "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "logoutRoom:(NSString *)roomId resolver:(HostPromiseResolveBlock)resolve "
                 "rejecter:(HostPromiseRejectBlock)reject"},
            {"", "startPublishingStream:(NSString *)streamId resolver:(HostPromiseResolveBlock)resolve "
                 "rejecter:(HostPromiseRejectBlock)reject"},
            {"", "stopPublishingStream:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "startPlayingStream:(NSString *)streamId resolver:(HostPromiseResolveBlock)resolve "
                 "rejecter:(HostPromiseRejectBlock)reject"},
            {"", "stopPlayingStream:(NSString *)streamId resolver:(HostPromiseResolveBlock)resolve "
                 "rejecter:(HostPromiseRejectBlock)reject"},
            {"", "muteMicrophone:(BOOL)mute"},
            {"", "mutePlayStreamAudio:(NSString *)streamId mute:(BOOL)mute"},
            {"", "enableCamera:(BOOL)enable"},
            {"", "useFrontCamera:(BOOL)front"},
            {"", "setAudioRouteToSpeaker:(BOOL)speaker"},
            {"", "getAudioRoute:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "startSoundLevelMonitor:(NSInteger)intervalMs"},
            {"", "stopSoundLevelMonitor"},
            {"", "setKeepScreenOn:(BOOL)enable"},
        },
}};

// The C++ parameters follow the declared ones in order and kind, for example NSInteger as
// std::int64_t and NSString as std::string.
const jshost::Binder kTalvixRtcBinding{{
    .className = "TalvixRtc",
    .create = [] { return std::make_shared<TalvixRtc>(); },
    .methods =
        {
            jshost::method("requestPermissions:rejecter:", &TalvixRtc::requestPermissions),
            jshost::method("createEngine:appSign:scenario:resolver:rejecter:", &TalvixRtc::createEngine),
            jshost::method("destroyEngine:rejecter:", &TalvixRtc::destroyEngine),
            jshost::method("startPreview:resolver:rejecter:", &TalvixRtc::startPreview),
            jshost::method("stopPreview:rejecter:", &TalvixRtc::stopPreview),
            jshost::method("loginRoom:userId:userName:resolver:rejecter:", &TalvixRtc::loginRoom),
            jshost::method("logoutRoom:resolver:rejecter:", &TalvixRtc::logoutRoom),
            jshost::method("startPublishingStream:resolver:rejecter:", &TalvixRtc::startPublishingStream),
            jshost::method("stopPublishingStream:rejecter:", &TalvixRtc::stopPublishingStream),
            jshost::method("startPlayingStream:resolver:rejecter:", &TalvixRtc::startPlayingStream),
            jshost::method("stopPlayingStream:resolver:rejecter:", &TalvixRtc::stopPlayingStream),
            jshost::method("muteMicrophone:", &TalvixRtc::muteMicrophone),
            jshost::method("mutePlayStreamAudio:mute:", &TalvixRtc::mutePlayStreamAudio),
            jshost::method("enableCamera:", &TalvixRtc::enableCamera),
            jshost::method("useFrontCamera:", &TalvixRtc::useFrontCamera),
            jshost::method("setAudioRouteToSpeaker:", &TalvixRtc::setAudioRouteToSpeaker),
            jshost::method("getAudioRoute:rejecter:", &TalvixRtc::getAudioRoute),
            jshost::method("startSoundLevelMonitor:", &TalvixRtc::startSoundLevelMonitor),
            jshost::method("stopSoundLevelMonitor", &TalvixRtc::stopSoundLevelMonitor),
            jshost::method("setKeepScreenOn:", &TalvixRtc::setKeepScreenOn),
        },
}};

// The moduleName differs from the class name: it drops the "Manager" ending.
const jshost::Declarer kTalvixVideoViewDeclaration{{
    .className = "TalvixVideoViewManager",
    .exportedName = "TalvixVideoViewManager",
    .kind = jshost::BaseKind::viewManager,
    .moduleName = "TalvixVideoView",
    .requiresMainQueueSetup = true,
    .properties = {{"streamRole", "NSString"}, {"streamId", "NSString"}, {"viewMode", "NSString"}, {"active", "BOOL"}},
}};

// Each setter ends in syncRegistration when its value changes, so the table's order has no bearing
// on the result.
const jshost::Binder kTalvixVideoViewBinding{{
    .className = "TalvixVideoViewManager",
    .create = [] { return std::make_shared<TalvixVideoViewManager>(); },
    .properties =
        {
            jshost::property("streamRole", &TalvixVideoView::setStreamRole, &TalvixVideoView::streamRole),
            jshost::property("streamId", &TalvixVideoView::setStreamId, &TalvixVideoView::streamId),
            jshost::property("viewMode", &TalvixVideoView::setViewMode, &TalvixVideoView::viewMode),
            jshost::property("active", &TalvixVideoView::setActive, &TalvixVideoView::isActive),
        },
}};

}  // namespace
}  // namespace vesk::media
