// Controls of the audio-session stand-in, for tests and the development
// runner: the calls it received, its activation, the output volume,
// failures, and the system's notifications.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "avfoundation/AVAudioSession.h"
#include "foundation/Error.h"

namespace avfoundation::standin {

// Category soloAmbient, mode default, no options, inactive, volume 0.5, no
// calls logged, nothing failing.
void resetAudioSession();

// Every setCategory and setActive call, oldest first, as
// "setCategory playback defaultMode mixWithOthers" or
// "setActive false notifyOthersOnDeactivation", with " failed" after a call
// that failed (and changed nothing).
std::vector<std::string> audioSessionCalls();
bool audioSessionIsActive();
void setOutputVolume(float volume);

// The error failed calls answer unless told otherwise.
foundation::Error audioSessionError();
// The next call fails with the error.
void failNextAudioSessionCall(foundation::Error error = audioSessionError());
// Every call fails with the error from now on; none ends that.
void failEveryAudioSessionCall(std::optional<foundation::Error> error = audioSessionError());

// The system posts the notification on the calling thread, with its
// user-information keys as the platform fills them.
void postInterruptionBegan();
void postInterruptionEnded(AVAudioSessionInterruptionOptions options);
void postRouteChange(AVAudioSessionRouteChangeReason reason);
void postMediaServicesWereReset();

}  // namespace avfoundation::standin
