// Controls of the MediaPlayer stand-in, for tests and the development
// runner: what was published to the now-playing centre, the system pressing
// the lock screen's buttons, and how volume views hold their slider.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "mediaplayer/MPNowPlayingInfoCenter.h"
#include "mediaplayer/MPRemoteCommandCenter.h"

namespace mediaplayer::standin {

// Every value given to the default centre, oldest first (none for a clear).
std::vector<std::optional<NowPlayingInfo>> nowPlayingPublishes();
// No information, no publishes.
void resetNowPlaying();
// For the development runner: while on, each publish is also printed on
// standard output as one line (title, rate, elapsed, duration, live,
// artwork size), so a run shows the lock screen's state. Off unless set.
void echoPublishes(bool on);

// The system sends the command: runs its handlers on the main thread (inline
// when called there, else waiting for the main queue) and answers their
// statuses in order. A disabled command reaches no handler and answers none.
std::vector<MPRemoteCommandHandlerStatus> fire(MPRemoteCommand& command,
                                               std::optional<double> positionTime = std::nullopt);
std::size_t targetCount(const MPRemoteCommand& command);
// Every command disabled and without targets; the like command inactive.
void resetRemoteCommands();

// How the volume views made from now on hold their slider: one direct
// subview (the default), none, two direct subviews, or one inside a plain
// subview.
enum class VolumeSliders { one, none, two, nested };
void setVolumeSliders(VolumeSliders sliders);
// Back to one direct slider.
void resetVolumeViews();

}  // namespace mediaplayer::standin
