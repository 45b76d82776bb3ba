/*
 * Imitates an audio/video engine by writing each call to a text log and remembering only the
 * rooms, streams, canvases and handler of each engine. A call changes that state and logs under
 * the one library lock, then queues its answers on a serial queue shared by all engines. Handlers
 * run there without the lock, so they may call back into an engine. The library keeps each engine
 * alive until the second half of destroy has run on that queue, while its state stays readable
 * until reset.
 */
#include "zego/ZegoEngine.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "dispatch/Dispatch.h"
#include "uikit/UIView.h"
#include "zego/ZegoStandIn.h"

namespace zego {

// Kept apart from Engine so that queued callbacks and pending destroys can outlast the Engine
// object. The library lock guards the fields that change; id and profile are set once in create.
struct Engine::State {
  int id = 0;
  EngineProfile profile;
  std::weak_ptr<EventHandler> handler;
  std::optional<Canvas> preview;
  // A key with no canvas is a stream that plays without being drawn, which differs from a missing
  // key, a stream that is not playing.
  std::map<std::string, std::optional<Canvas>> playing;
  std::set<std::string> rooms;
  std::optional<std::string> publishing;
};

namespace {

constexpr int kRoomDisconnected = 0, kRoomConnected = 2;
// Publisher and player answers share these numbers.
constexpr int kStopped = 0, kRequesting = 1, kStreaming = 2;
const Text kNoExtendedData = "{}";

// Everything the stand-in keeps, under one lock.
struct Library {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::map<int, std::shared_ptr<Engine::State>> states;  // every engine made since the last reset
  std::map<int, std::shared_ptr<Engine>> live;           // the library owns an engine until it is destroyed
  int lastId = 0;
  bool failNextCreate = false;
  bool holdDestroys = false;
  // Second halves of destroy calls made while holdDestroys is on, in call order.
  std::vector<dispatch::Work> heldDestroys;
  int audioRoute = 0;
};

Library& library() {
  static auto* instance = new Library();
  return *instance;
}

// One serial queue for all engines: callbacks run one at a time in the order they were queued,
// which keeps "requesting" ahead of "streaming" and lets waitIdle work.
const dispatch::QueuePtr& engineThread() {
  static auto* queue = new dispatch::QueuePtr(dispatch::makeSerialQueue("zego.engine", dispatch::QoS::userInitiated));
  return *queue;
}

std::string flag(bool value) { return value ? "true" : "false"; }

// A view with tag 7 in mode 0 gives "view=7 mode=0"; a null view is written as "none".
std::string describe(const Canvas& canvas) {
  std::string view = canvas.view ? std::to_string(canvas.view->tag()) : "none";
  return "view=" + view + " mode=" + std::to_string(canvas.viewMode);
}

// Callers hold the library's lock.
void logLocked(const Engine::State& state, const std::string& call) {
  library().calls.push_back("e" + std::to_string(state.id) + " " + call);
}

// Takes the lock itself, and the mutex is not recursive, so code that already holds it must use
// logLocked instead.
void log(const Engine::State& state, const std::string& call) {
  std::lock_guard lock(library().mutex);
  logLocked(state, call);
}

// Delivers a callback on the engine thread to whatever handler is set then.
void deliver(const std::shared_ptr<Engine::State>& state, std::function<void(EventHandler&)> callback) {
  engineThread()->async([state, callback = std::move(callback)] {
    // The handler is looked up when the work runs, so one replaced or cleared in the meantime gets
    // nothing. The shared pointer keeps it alive during the callback, and the lock is released
    // first because a handler that calls an engine method would otherwise block on it.
    std::shared_ptr<EventHandler> handler;
    {
      std::lock_guard lock(library().mutex);
      handler = state->handler.lock();
    }
    if (handler) callback(*handler);
  });
}

void answerRoomState(const std::shared_ptr<Engine::State>& state, const std::string& roomID, int roomState) {
  deliver(state, [roomID, roomState](EventHandler& handler) {
    handler.onRoomStateUpdate(roomState, 0, kNoExtendedData, roomID);
  });
}

void answerPublisherState(const std::shared_ptr<Engine::State>& state, const std::string& streamID, int publisherState) {
  deliver(state, [streamID, publisherState](EventHandler& handler) {
    handler.onPublisherStateUpdate(publisherState, 0, kNoExtendedData, streamID);
  });
}

void answerPlayerState(const std::shared_ptr<Engine::State>& state, const std::string& streamID, int playerState) {
  deliver(state, [streamID, playerState](EventHandler& handler) {
    handler.onPlayerStateUpdate(playerState, 0, kNoExtendedData, streamID);
  });
}

// Also finds destroyed engines, since states are dropped only by reset. Null for an unknown
// number. Callers must not hold the lock.
std::shared_ptr<Engine::State> stateOf(int engine) {
  std::lock_guard lock(library().mutex);
  auto found = library().states.find(engine);
  return found == library().states.end() ? nullptr : found->second;
}

}  // namespace

VideoConfig VideoConfig::fromPreset(int preset) {
  // The stand-in gives every preset the same modest values.
  return {.preset = preset,
          .captureWidth = 360, .captureHeight = 640,
          .encodeWidth = 360, .encodeHeight = 640,
          .fps = 15, .bitrate = 600};
}

RoomConfig RoomConfig::defaultConfig() { return {}; }

std::shared_ptr<Engine> Engine::create(const EngineProfile& profile, std::weak_ptr<EventHandler> handler) {
  std::lock_guard lock(library().mutex);
  const std::string arguments = "appId=" + std::to_string(profile.appID) + " scenario=" + std::to_string(profile.scenario);
  // The exchange clears the flag, so one creation is refused. No number is used up: if the very
  // first creation fails, the next engine is still e1.
  if (std::exchange(library().failNextCreate, false)) {
    library().calls.push_back("create " + arguments + " failed");
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->id = ++library().lastId;
  state->profile = profile;
  state->handler = std::move(handler);
  // The constructor is private, which rules out std::make_shared.
  auto engine = std::shared_ptr<Engine>(new Engine(state));
  library().states[state->id] = state;
  // This reference keeps the engine alive even when the caller drops its own without calling
  // destroy.
  library().live[state->id] = engine;
  logLocked(*state, "create " + arguments);
  return engine;
}

// Works in two halves: "destroy" is logged at once, while the clearing, the "destroyed" entry and
// the completion wait for the engine thread. Answers queued before that still reach the handler. A
// null engine returns without running the completion.
void Engine::destroy(std::shared_ptr<Engine> engine, std::function<void()> completion) {
  if (!engine) return;
  auto state = engine->state_;
  dispatch::Work finish = [state, completion = std::move(completion)] {
    {
      std::lock_guard lock(library().mutex);
      state->handler.reset();
      state->preview.reset();
      state->playing.clear();
      state->rooms.clear();
      library().live.erase(state->id);
      logLocked(*state, "destroyed");
    }
    // Runs after the lock is released, so the completion may create another engine or read the
    // log.
    if (completion) completion();
  };
  std::lock_guard lock(library().mutex);
  logLocked(*state, "destroy");
  engine.reset();
  // A held engine stays in liveEngines and keeps its handler, so callbacks can still be fired at
  // it between the two halves.
  if (library().holdDestroys) {
    library().heldDestroys.push_back(std::move(finish));
  } else {
    engineThread()->async(std::move(finish));
  }
}

void Engine::setVideoConfig(const VideoConfig& config) {
  log(*state_, "setVideoConfig preset=" + std::to_string(config.preset) + " capture=" +
                   std::to_string(config.captureWidth) + "x" + std::to_string(config.captureHeight) + " encode=" +
                   std::to_string(config.encodeWidth) + "x" + std::to_string(config.encodeHeight) +
                   " fps=" + std::to_string(config.fps) + " bitrate=" + std::to_string(config.bitrate));
}

// The device settings here and below leave nothing behind but their log entry.
void Engine::useFrontCamera(bool front) { log(*state_, "useFrontCamera " + flag(front)); }
void Engine::setVideoMirrorMode(int mode) { log(*state_, "setVideoMirrorMode " + std::to_string(mode)); }
void Engine::muteMicrophone(bool mute) { log(*state_, "muteMicrophone " + flag(mute)); }
void Engine::enableCamera(bool enable) { log(*state_, "enableCamera " + flag(enable)); }
void Engine::setAudioRouteToSpeaker(bool speaker) { log(*state_, "setAudioRouteToSpeaker " + flag(speaker)); }

// Answers what the test chose with setAudioRoute; setAudioRouteToSpeaker has no influence on it.
int Engine::audioRouteType() const {
  std::lock_guard lock(library().mutex);
  return library().audioRoute;
}

void Engine::startSoundLevelMonitor(int intervalMs) {
  log(*state_, "startSoundLevelMonitor " + std::to_string(intervalMs));
}

void Engine::stopSoundLevelMonitor() { log(*state_, "stopSoundLevelMonitor"); }

void Engine::startPreview(const Canvas& canvas) {
  std::lock_guard lock(library().mutex);
  // The copied canvas shares ownership of the view until the preview stops, is replaced or the
  // engine is destroyed.
  state_->preview = canvas;
  logLocked(*state_, "startPreview " + describe(canvas));
}

void Engine::stopPreview() {
  std::lock_guard lock(library().mutex);
  state_->preview.reset();
  logLocked(*state_, "stopPreview");
}

void Engine::loginRoom(const std::string& roomID, const User& user, const RoomConfig& config) {
  {
    std::lock_guard lock(library().mutex);
    // A second login to the same room leaves the set as it is but is logged and answered again.
    state_->rooms.insert(roomID);
    logLocked(*state_, "loginRoom " + roomID + " user=" + user.userID + " name=" + user.userName +
                           " userStatusNotify=" + flag(config.isUserStatusNotify));
  }
  answerRoomState(state_, roomID, kRoomConnected);
}

void Engine::logoutRoom(const std::string& roomID) {
  bool wasIn = false;
  {
    std::lock_guard lock(library().mutex);
    // erase returns 0 for a room the engine was not in; the call is then logged without an answer.
    wasIn = state_->rooms.erase(roomID) > 0;
    logLocked(*state_, "logoutRoom " + roomID);
  }
  if (wasIn) answerRoomState(state_, roomID, kRoomDisconnected);
}

void Engine::logoutAllRooms() {
  std::set<std::string> rooms;
  {
    std::lock_guard lock(library().mutex);
    // Takes the rooms out under the lock and leaves none behind. The answers follow the set's
    // sorted order, not the login order: after logins to "b" and "a", "a" is answered first.
    rooms = std::exchange(state_->rooms, {});
    logLocked(*state_, "logoutAllRooms");
  }
  for (const std::string& room : rooms) answerRoomState(state_, room, kRoomDisconnected);
}

void Engine::startPublishingStream(const std::string& streamID) {
  {
    std::lock_guard lock(library().mutex);
    state_->publishing = streamID;
    logLocked(*state_, "startPublishing " + streamID);
  }
  answerPublisherState(state_, streamID, kRequesting);
  answerPublisherState(state_, streamID, kStreaming);
}

void Engine::stopPublishingStream() {
  std::optional<std::string> published;
  {
    std::lock_guard lock(library().mutex);
    // Taking the value out makes a second stop find nothing, so "stopped" is answered once per
    // start.
    published = std::exchange(state_->publishing, std::nullopt);
    logLocked(*state_, "stopPublishing");
  }
  if (published) answerPublisherState(state_, *published, kStopped);
}

void Engine::startPlayingStream(const std::string& streamID, const std::optional<Canvas>& canvas) {
  bool isNew = false;
  {
    std::lock_guard lock(library().mutex);
    // Must be asked before the assignment below, which inserts the key. Starting a stream that
    // already plays just swaps its canvas, with no new state answers.
    isNew = !state_->playing.contains(streamID);
    state_->playing[streamID] = canvas;
    logLocked(*state_, "startPlaying " + streamID + " " + (canvas ? describe(*canvas) : "no canvas"));
  }
  if (!isNew) return;
  answerPlayerState(state_, streamID, kRequesting);
  answerPlayerState(state_, streamID, kStreaming);
}

void Engine::stopPlayingStream(const std::string& streamID) {
  bool was = false;
  {
    std::lock_guard lock(library().mutex);
    was = state_->playing.erase(streamID) > 0;
    logLocked(*state_, "stopPlaying " + streamID);
  }
  if (was) answerPlayerState(state_, streamID, kStopped);
}

void Engine::mutePlayStreamAudio(bool mute, const std::string& streamID) {
  log(*state_, "mutePlayStreamAudio " + streamID + " " + flag(mute));
}

void Engine::setEventHandler(std::weak_ptr<EventHandler> handler) {
  std::lock_guard lock(library().mutex);
  // Logged before the move, because a moved-from weak pointer is empty and would read as "none". A
  // pointer whose handler has already gone is logged as "none" too.
  logLocked(*state_, handler.expired() ? "setEventHandler none" : "setEventHandler set");
  state_->handler = std::move(handler);
}

namespace standin {

void reset() {
  // Must come before the lock: the queued work takes the same lock, so waiting while holding it
  // would never end. Destroys still held are not queued, and their completions are dropped below.
  waitIdle();
  Library& lib = library();
  std::lock_guard lock(lib.mutex);
  lib.calls.clear();
  lib.states.clear();
  lib.live.clear();
  lib.lastId = 0;
  lib.failNextCreate = false;
  lib.holdDestroys = false;
  lib.heldDestroys.clear();
  lib.audioRoute = 0;
}

std::vector<std::string> calls() {
  std::lock_guard lock(library().mutex);
  return library().calls;
}

std::vector<std::string> callsOf(int engine) {
  // The closing space keeps numbers apart: "e1 " does not match an entry of engine 10, which
  // starts with "e10 ".
  const std::string prefix = "e" + std::to_string(engine) + " ";
  std::vector<std::string> own;
  for (const std::string& call : calls()) {
    if (call.starts_with(prefix)) own.push_back(call.substr(prefix.size()));
  }
  return own;
}

void clearCalls() {
  std::lock_guard lock(library().mutex);
  library().calls.clear();
}

std::vector<int> liveEngines() {
  std::lock_guard lock(library().mutex);
  std::vector<int> ids;
  // Numbers only grow between resets, so the map's key order is the creation order.
  for (const auto& entry : library().live) ids.push_back(entry.first);
  return ids;
}

int lastEngine() {
  std::lock_guard lock(library().mutex);
  return library().lastId;
}

bool hasAppSign(int engine, std::string_view sign) {
  // stateOf takes and releases the lock itself, so it has to come before the lock below.
  auto state = stateOf(engine);
  std::lock_guard lock(library().mutex);
  return state && state->profile.appSign == sign;
}

// The preview's view comes first, then those of the streams in stream ID order, leaving out
// streams without a canvas. The pointers own nothing, so they hold only while the canvas or
// someone else keeps the view.
std::vector<const uikit::UIView*> drawnViews(int engine) {
  auto state = stateOf(engine);
  std::vector<const uikit::UIView*> views;
  if (!state) return views;
  std::lock_guard lock(library().mutex);
  if (state->preview) views.push_back(state->preview->view.get());
  for (const auto& entry : state->playing) {
    if (entry.second) views.push_back(entry.second->view.get());
  }
  return views;
}

void failNextCreate() {
  std::lock_guard lock(library().mutex);
  library().failNextCreate = true;
}

void setAudioRoute(int route) {
  std::lock_guard lock(library().mutex);
  library().audioRoute = route;
}

// Switching the hold off affects later destroys only; those already held wait for releaseDestroys.
void holdDestroys(bool hold) {
  std::lock_guard lock(library().mutex);
  library().holdDestroys = hold;
}

std::size_t heldDestroys() {
  std::lock_guard lock(library().mutex);
  return library().heldDestroys.size();
}

void releaseDestroys() {
  std::vector<dispatch::Work> held;
  {
    std::lock_guard lock(library().mutex);
    // Emptied under the lock and queued after it, in call order. The hold itself stays as it was,
    // so a later destroy may be held again.
    held = std::exchange(library().heldDestroys, {});
  }
  for (dispatch::Work& finish : held) engineThread()->async(std::move(finish));
}

void fire(int engine, std::function<void(EventHandler&)> callback) {
  if (auto state = stateOf(engine)) deliver(state, std::move(callback));
}

// The queue is serial, so this empty work runs only after everything queued before it.
void waitIdle() { engineThread()->sync([] {}); }

}  // namespace standin
}  // namespace zego
