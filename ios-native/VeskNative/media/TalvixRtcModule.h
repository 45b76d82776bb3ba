// The video meeting: the JavaScript module "TalvixRtc" over the real-time
// audio/video engine, the native view "TalvixVideoView" with its manager, and
// the registry that alone decides which view the engine draws on.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "jshost/Module.h"
#include "jshost/Promise.h"
#include "uikit/UIView.h"
#include "zego/ZegoEngine.h"

namespace vesk::media {

// Declared ahead of its definition because the registry's signatures and smart pointers name the
// view; a pointer to an incomplete type is enough for them.
class TalvixVideoView;

// Binds views to the engine's preview and played streams, whichever of
// engine, wish and view comes first. Main queue only.
class VeskTalvixVideoRegistry {
 public:
  static VeskTalvixVideoRegistry& shared();

  // Called by the module.
  void setEngine(const std::shared_ptr<zego::Engine>& engine);
  void setPreviewWanted(bool wanted);
  void setPlayingStream(const std::string& streamId, bool wanted);

  // Called by the views.
  void registerLocalView(const std::shared_ptr<TalvixVideoView>& view, unsigned viewMode);
  // Takes a plain reference instead of a shared pointer, so a view can pass itself without first
  // obtaining a shared pointer to itself.
  void unregisterLocalView(const TalvixVideoView& view);
  void registerRemoteView(const std::shared_ptr<TalvixVideoView>& view, const std::string& streamId,
                          unsigned viewMode);
  // The stream id must be the one the view was registered under, because remote views are grouped
  // by stream. After a change of id, the new one would lead to the wrong list.
  void unregisterRemoteView(const TalvixVideoView& view, const std::string& streamId);

 private:
  // Holds the view strongly, so a registered remote view stays alive until its entry is removed.
  // Unregistering therefore cannot be left to the view's destructor, which will not run while the
  // entry exists.
  struct RemoteView {
    std::shared_ptr<TalvixVideoView> view;
    unsigned viewMode = 0;
  };

  VeskTalvixVideoRegistry() = default;
  void syncLocal();
  void syncRemote(const std::string& streamId);

  // Weak, so the registry does not prolong the engine's life. Each use has to lock it first and
  // cope with a null result once the engine is gone.
  std::weak_ptr<zego::Engine> engine_;
  // One slot, where remote streams have a list each, and it does not own the view. An expired
  // pointer has to be treated like having no local view.
  std::weak_ptr<TalvixVideoView> localView_;
  unsigned localMode_ = 0;
  // Stored apart from the engine and the view, so a wish made before either of them arrives is
  // remembered.
  bool previewWanted_ = false;
  // Per stream the registered views in registration order; the last one is
  // shown, the earlier ones take over when it leaves.
  std::map<std::string, std::vector<RemoteView>> remoteViews_;
  // A set, so asking twice for the same stream leaves one entry and a single removal withdraws the
  // wish.
  std::set<std::string> playingStreams_;
};

// Keeps two sets of values: the properties as last requested, and the role and stream id of the
// current registration. They can differ between a property change and the next sync, so code must
// pick the set it means.
class TalvixVideoView : public uikit::UIView {
 public:
  TalvixVideoView();

  void setStreamRole(const std::string& role);
  void setStreamId(const std::string& streamId);
  void setViewMode(const std::string& mode);
  void setActive(bool active);

  const std::string& streamRole() const { return streamRole_; }
  const std::string& streamId() const { return streamId_; }
  const std::string& viewMode() const { return viewMode_; }
  bool isActive() const { return active_; }
  // Derived from the stored role instead of a separate flag, so the answer cannot disagree with
  // the registration data.
  bool isRegistered() const { return registeredRole_.has_value(); }

 protected:
  void didMoveToWindow() override;

 private:
  // T is deduced from both arguments, so the value must have exactly the field's type. A string
  // literal for a std::string field does not compile; it has to be made a std::string first.
  template <class T>
  void update(T& field, T value);
  void syncRegistration();
  void unregisterCurrent();

  // Remembers the role the registration was made with. The requested role may have changed since,
  // and undoing the registration needs the old one.
  std::optional<std::string> registeredRole_;
  std::optional<std::string> registeredStreamId_;
  bool active_ = true;
  std::string streamRole_ = "remote";
  std::string streamId_;
  std::string viewMode_ = "fit";
};

class TalvixVideoViewManager : public jshost::ViewManager {
 public:
  std::shared_ptr<uikit::UIView> view() override;
};

// Callbacks arrive on the engine's threads while the private state below belongs to the main
// queue, so a callback has to switch queues before it touches that state.
class TalvixRtc : public jshost::EventEmitter, public zego::EventHandler {
 public:
  std::vector<std::string> supportedEvents() const override;

  void requestPermissions(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  // The application id arrives as a double, the number type of JavaScript; whole numbers are exact
  // in it up to 2 to the power of 53.
  void createEngine(double appId, const std::string& appSign, std::int64_t scenario, jshost::PromiseResolve resolve,
                    jshost::PromiseReject reject);
  void destroyEngine(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void startPreview(bool mirror, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void stopPreview(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void loginRoom(const std::string& roomId, const std::string& userId, const std::string& userName,
                 jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void logoutRoom(const std::string& roomId, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void startPublishingStream(const std::string& streamId, jshost::PromiseResolve resolve,
                             jshost::PromiseReject reject);
  void stopPublishingStream(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void startPlayingStream(const std::string& streamId, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void stopPlayingStream(const std::string& streamId, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void muteMicrophone(bool mute);
  void mutePlayStreamAudio(const std::string& streamId, bool mute);
  void enableCamera(bool enable);
  void useFrontCamera(bool front);
  void setAudioRouteToSpeaker(bool speaker);
  void getAudioRoute(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void startSoundLevelMonitor(std::int64_t intervalMs);
  void stopSoundLevelMonitor();
  void setKeepScreenOn(bool enable);

  // The engine's callbacks, on its threads.
  void onDebugError(int errorCode, const zego::Text& funcName, const zego::Text& info) override;
  void onRoomStateUpdate(int state, int errorCode, const zego::Text& extendedData,
                         const zego::Text& roomID) override;
  void onRoomStreamUpdate(int updateType, const std::vector<zego::Stream>& streams,
                          const zego::Text& extendedData, const zego::Text& roomID) override;
  void onPublisherStateUpdate(int state, int errorCode, const zego::Text& extendedData,
                              const zego::Text& streamID) override;
  void onPlayerStateUpdate(int state, int errorCode, const zego::Text& extendedData,
                           const zego::Text& streamID) override;
  // The level is optional, so a handler has to deal with an update that carries no value.
  void onCapturedSoundLevelUpdate(std::optional<double> soundLevel) override;
  void onAudioRouteChange(int route) override;
  void onPublisherCapturedVideoFirstFrame(int channel) override;
  void onPlayerRecvVideoFirstFrame(const zego::Text& streamID) override;
  void onPublisherVideoSizeChanged(zego::Size size, int channel) override;
  void onPlayerVideoSizeChanged(zego::Size size, const zego::Text& streamID) override;
  void onLocalDeviceExceptionOccurred(int exceptionType, int deviceType, const zego::Text& deviceID) override;

 private:
  // Carries both callbacks along with the profile, because the promise stays pending while the
  // creation waits. Dropping an entry without calling one of them would leave the JavaScript
  // caller waiting forever.
  struct WaitingCreation {
    zego::EngineProfile profile;
    jshost::PromiseResolve resolve;
    jshost::PromiseReject reject;
  };

  void emitEvent(std::string name, jshost::Dictionary body);
  void runOnMain(dispatch::Work work);
  // The action gets a reference, not ownership, so it must not keep the engine beyond the call.
  void runWithEngine(std::function<void(zego::Engine&)> action);

  void advanceCreations();
  void createNow(const WaitingCreation& creation);
  void replaceEngine();
  void cancelWaitingCreations();
  // Taken by value, so the call holds its own reference to the old engine even after engine_ has
  // been cleared or replaced.
  void destroyOldEngine(std::shared_ptr<zego::Engine> engine, dispatch::Work onEngineThread);
  void destroyFinished();

  // Main queue only.
  std::shared_ptr<zego::Engine> engine_;
  std::string activeRoomId_;
  std::set<std::string> activePlayingStreams_;
  // Creations run in call order, never while an engine is being destroyed.
  std::deque<WaitingCreation> waitingCreations_;
  // A count instead of a flag, since destructions can overlap: with two running, the first to
  // finish lowers it to 1 and creations still have to wait.
  int destroysInFlight_ = 0;
};

}  // namespace vesk::media
