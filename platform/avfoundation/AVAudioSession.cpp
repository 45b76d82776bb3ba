#include "avfoundation/AVAudioSession.h"

#include <mutex>

#include "avfoundation/AVAudioSessionStandIn.h"
#include "foundation/NotificationCenter.h"

namespace avfoundation {
namespace {

constexpr float kDefaultVolume = 0.5f;

struct SessionState {
  std::mutex mutex;
  AVAudioSessionCategory category = AVAudioSessionCategory::soloAmbient;
  AVAudioSessionMode mode = AVAudioSessionMode::defaultMode;
  AVAudioSessionCategoryOptions options = AVAudioSessionCategoryOptions::none;
  bool active = false;
  float volume = kDefaultVolume;
  std::vector<std::string> calls;
  // failNext serves one call, while failEvery stays until it is replaced or reset. When both are
  // set, failNext wins for its one call.
  std::optional<foundation::Error> failNext;
  std::optional<foundation::Error> failEvery;
};

SessionState& state() {
  static auto* instance = new SessionState();  // lives for the process
  return *instance;
}

std::string nameOf(AVAudioSessionCategory category) {
  return category == AVAudioSessionCategory::playback ? "playback" : "soloAmbient";
}

std::string nameOf(AVAudioSessionMode) { return "defaultMode"; }

std::string nameOf(AVAudioSessionCategoryOptions options) {
  return options == AVAudioSessionCategoryOptions::mixWithOthers ? "mixWithOthers" : "none";
}

std::string nameOf(AVAudioSessionSetActiveOptions options) {
  return options == AVAudioSessionSetActiveOptions::notifyOthersOnDeactivation ? "notifyOthersOnDeactivation" : "none";
}

void postFromSession(std::string_view name, const foundation::UserInfo& userInfo = {}) {
  // The shared session is the sender, so observers that filter on it are reached. The state's
  // mutex is not held, so an observer may call the session from its handler without deadlock.
  foundation::NotificationCenter::defaultCenter().post(std::string(name), &AVAudioSession::sharedInstance(), userInfo);
}

// Enum values travel in notifications as unsigned 64-bit numbers, so an observer has to cast them
// back.
std::uint64_t number(auto enumerated) { return static_cast<std::uint64_t>(enumerated); }

// Logs the call and answers the failure it meets, if any; under the lock.
std::optional<foundation::Error> logCallLocked(std::string call) {
  SessionState& session = state();
  std::optional<foundation::Error> failure = session.failEvery;
  // The exchange empties failNext as it reads it; failEvery is left in place for later calls.
  if (session.failNext) failure = std::exchange(session.failNext, std::nullopt);
  // Failed calls are logged as well, for example as "setActive true none failed".
  session.calls.push_back(failure ? call + " failed" : std::move(call));
  return failure;
}

}  // namespace

AVAudioSession& AVAudioSession::sharedInstance() {
  static auto* session = new AVAudioSession();
  return *session;
}

foundation::Result<void> AVAudioSession::setCategory(AVAudioSessionCategory category, AVAudioSessionMode mode,
                                                     AVAudioSessionCategoryOptions options) {
  std::lock_guard lock(state().mutex);
  // A failure returns before any field changes, so a refused call leaves category, mode and
  // options as they were.
  if (auto failure = logCallLocked("setCategory " + nameOf(category) + " " + nameOf(mode) + " " + nameOf(options))) {
    return *failure;
  }
  state().category = category;
  state().mode = mode;
  state().options = options;
  return {};
}

foundation::Result<void> AVAudioSession::setActive(bool active, AVAudioSessionSetActiveOptions options) {
  std::lock_guard lock(state().mutex);
  // The entry carries both arguments, as in "setActive false notifyOthersOnDeactivation".
  if (auto failure = logCallLocked(std::string("setActive ") + (active ? "true " : "false ") + nameOf(options))) {
    return *failure;
  }
  state().active = active;
  return {};
}

AVAudioSessionCategory AVAudioSession::category() const {
  std::lock_guard lock(state().mutex);
  return state().category;
}

AVAudioSessionMode AVAudioSession::mode() const {
  std::lock_guard lock(state().mutex);
  return state().mode;
}

AVAudioSessionCategoryOptions AVAudioSession::categoryOptions() const {
  std::lock_guard lock(state().mutex);
  return state().options;
}

float AVAudioSession::outputVolume() const {
  std::lock_guard lock(state().mutex);
  return state().volume;
}

namespace standin {

// Also empties the log and drops failures still waiting, so nothing of them carries over to the
// next user. Observers of the notifications stay registered.
void resetAudioSession() {
  std::lock_guard lock(state().mutex);
  SessionState& session = state();
  session.category = AVAudioSessionCategory::soloAmbient;
  session.mode = AVAudioSessionMode::defaultMode;
  session.options = AVAudioSessionCategoryOptions::none;
  session.active = false;
  session.volume = kDefaultVolume;
  session.calls.clear();
  session.failNext.reset();
  session.failEvery.reset();
}

std::vector<std::string> audioSessionCalls() {
  std::lock_guard lock(state().mutex);
  // Copied under the lock, so the caller's list does not change as further calls are logged.
  return state().calls;
}

bool audioSessionIsActive() {
  std::lock_guard lock(state().mutex);
  return state().active;
}

void setOutputVolume(float volume) {
  std::lock_guard lock(state().mutex);
  // Only the stored value changes; no notification is posted.
  state().volume = volume;
}

// The code is those four characters read as big-endian bytes: 0x21, 0x70, 0x72 and 0x69 make
// 0x21707269, which is 561017449.
foundation::Error audioSessionError() {
  // AVAudioSession's "insufficient priority" status ('!pri').
  return {"NSOSStatusErrorDomain", 561017449, "The operation couldn't be completed. (OSStatus error 561017449.)"};
}

void failNextAudioSessionCall(foundation::Error error) {
  std::lock_guard lock(state().mutex);
  state().failNext = std::move(error);
}

void failEveryAudioSessionCall(std::optional<foundation::Error> error) {
  std::lock_guard lock(state().mutex);
  // Passing no error ends the failures.
  state().failEvery = std::move(error);
}

// The active flag stays as it is; the interruption is only announced.
void postInterruptionBegan() {
  postFromSession(AVAudioSessionInterruptionNotification,
                  {{std::string(AVAudioSessionInterruptionTypeKey), number(AVAudioSessionInterruptionType::began)}});
}

// The options key goes only with the end of an interruption; the began notification carries the
// type alone.
void postInterruptionEnded(AVAudioSessionInterruptionOptions options) {
  postFromSession(AVAudioSessionInterruptionNotification,
                  {{std::string(AVAudioSessionInterruptionTypeKey), number(AVAudioSessionInterruptionType::ended)},
                   {std::string(AVAudioSessionInterruptionOptionKey), number(options)}});
}

void postRouteChange(AVAudioSessionRouteChangeReason reason) {
  postFromSession(AVAudioSessionRouteChangeNotification,
                  {{std::string(AVAudioSessionRouteChangeReasonKey), number(reason)}});
}

void postMediaServicesWereReset() { postFromSession(AVAudioSessionMediaServicesWereResetNotification); }

}  // namespace standin
}  // namespace avfoundation
