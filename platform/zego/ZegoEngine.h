// Stand-in for the vendor's real-time audio/video engine: creation from a
// profile, video and device settings, preview, rooms, publishing, playing on
// canvases, sound-level monitoring and destroy with a completion. It draws
// nothing; what it received can be read through ZegoStandIn.h.
//
// Its callbacks come on a thread of the engine's own. Besides the callbacks a
// test fires, the stand-in answers a few calls the way a healthy network
// would, always in this order and right after the call:
//   loginRoom                -> room state update (state 2 "connected", error 0)
//   logoutRoom(id)           -> room state update (state 0 "disconnected") for that room
//   logoutAllRooms           -> the same for every room it was in
//   startPublishingStream    -> publisher state updates 1 "requesting", then 2 "publishing"
//   stopPublishingStream     -> publisher state update 0 "stopped", when it was publishing
//   startPlayingStream (new) -> player state updates 1 "requesting", then 2 "playing"
//   stopPlayingStream        -> player state update 0 "stopped", when it was playing
// Extended data in those answers is "{}".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace uikit {
class UIView;
}

namespace zego {

struct EngineProfile {
  std::uint32_t appID = 0;
  std::string appSign;
  int scenario = 0;
};

struct VideoConfig {
  int preset = 0;
  int captureWidth = 0, captureHeight = 0;
  int encodeWidth = 0, encodeHeight = 0;
  int fps = 0;
  int bitrate = 0;

  static VideoConfig fromPreset(int preset);
};

// A render target: the engine draws on the view, keeping it alive meanwhile.
struct Canvas {
  explicit Canvas(std::shared_ptr<uikit::UIView> target) : view(std::move(target)) {}
  std::shared_ptr<uikit::UIView> view;
  int viewMode = 0;
};

struct User {
  std::string userID;
  std::string userName;
};

struct RoomConfig {
  bool isUserStatusNotify = false;

  static RoomConfig defaultConfig();
};

struct Stream {
  std::optional<std::string> streamID;
  std::optional<std::string> userID;
  std::optional<std::string> userName;
  std::optional<std::string> extraInfo;
};

struct Size {
  double width = 0;
  double height = 0;
};

using Text = std::optional<std::string>;

// Every callback may come on any engine thread.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void onDebugError(int errorCode, const Text& funcName, const Text& info) = 0;
  virtual void onRoomStateUpdate(int state, int errorCode, const Text& extendedData, const Text& roomID) = 0;
  virtual void onRoomStreamUpdate(int updateType, const std::vector<Stream>& streams, const Text& extendedData,
                                  const Text& roomID) = 0;
  virtual void onPublisherStateUpdate(int state, int errorCode, const Text& extendedData,
                                      const Text& streamID) = 0;
  virtual void onPlayerStateUpdate(int state, int errorCode, const Text& extendedData, const Text& streamID) = 0;
  virtual void onCapturedSoundLevelUpdate(std::optional<double> soundLevel) = 0;
  virtual void onAudioRouteChange(int route) = 0;
  virtual void onPublisherCapturedVideoFirstFrame(int channel) = 0;
  virtual void onPlayerRecvVideoFirstFrame(const Text& streamID) = 0;
  virtual void onPublisherVideoSizeChanged(Size size, int channel) = 0;
  virtual void onPlayerVideoSizeChanged(Size size, const Text& streamID) = 0;
  virtual void onLocalDeviceExceptionOccurred(int exceptionType, int deviceType, const Text& deviceID) = 0;
};

class Engine {
 public:
  // None when the engine cannot start. The engine holds the handler weakly.
  static std::shared_ptr<Engine> create(const EngineProfile& profile, std::weak_ptr<EventHandler> handler);
  // Tears the engine down; the completion runs once, after it is gone, on an
  // engine thread.
  static void destroy(std::shared_ptr<Engine> engine, std::function<void()> completion);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void setVideoConfig(const VideoConfig& config);
  void useFrontCamera(bool front);
  void setVideoMirrorMode(int mode);
  void muteMicrophone(bool mute);
  void enableCamera(bool enable);
  void setAudioRouteToSpeaker(bool speaker);
  int audioRouteType() const;
  void startSoundLevelMonitor(int intervalMs);
  void stopSoundLevelMonitor();

  void startPreview(const Canvas& canvas);
  void stopPreview();

  void loginRoom(const std::string& roomID, const User& user, const RoomConfig& config);
  void logoutRoom(const std::string& roomID);
  void logoutAllRooms();

  void startPublishingStream(const std::string& streamID);
  void stopPublishingStream();
  void startPlayingStream(const std::string& streamID, const std::optional<Canvas>& canvas);
  void stopPlayingStream(const std::string& streamID);
  void mutePlayStreamAudio(bool mute, const std::string& streamID);

  // An empty pointer clears the handler.
  void setEventHandler(std::weak_ptr<EventHandler> handler);

  struct State;

 private:
  explicit Engine(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zego
