#include "mediaplayer/MPRemoteCommandCenter.h"

#include "dispatch/Dispatch.h"
#include "mediaplayer/MediaPlayerStandIn.h"

namespace mediaplayer {

bool MPRemoteCommand::isEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void MPRemoteCommand::setEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

MPRemoteCommandTarget MPRemoteCommand::addTarget(Handler handler) {
  std::lock_guard lock(mutex_);
  // Numbers start at 1 and are not reused, so a default-constructed target matches no handler and
  // a stale one cannot remove a later handler.
  MPRemoteCommandTarget target{nextTarget_++};
  entries_.push_back({target, std::move(handler)});
  return target;
}

void MPRemoteCommand::removeTarget(MPRemoteCommandTarget target) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.target == target; });
}

bool MPFeedbackCommand::isActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

// Shares the base class's mutex, which is protected for this purpose.
void MPFeedbackCommand::setActive(bool active) {
  std::lock_guard lock(mutex_);
  active_ = active;
}

MPRemoteCommandCenter& MPRemoteCommandCenter::shared() {
  static auto* center = new MPRemoteCommandCenter();  // lives for the process
  return *center;
}

struct RemoteCommandControl {
  static std::vector<MPRemoteCommandHandlerStatus> dispatch(MPRemoteCommand& command,
                                                            std::optional<double> positionTime) {
    std::vector<MPRemoteCommand::Handler> handlers;
    {
      std::lock_guard lock(command.mutex_);
      // A disabled command gives an empty result, the same as an enabled one without handlers.
      if (!command.enabled_) return {};
      // Copies the handlers, so this round runs the set present at its start: one removed by an
      // earlier handler still runs, and one added meanwhile waits for the next firing.
      for (const auto& entry : command.entries_) handlers.push_back(entry.handler);
    }
    // Outside the lock: a handler may add or remove targets.
    std::vector<MPRemoteCommandHandlerStatus> statuses;
    const MPRemoteCommandEvent event{&command, positionTime};
    for (const auto& handler : handlers) statuses.push_back(handler(event));
    return statuses;
  }

  static std::size_t targetCount(const MPRemoteCommand& command) {
    std::lock_guard lock(command.mutex_);
    return command.entries_.size();
  }

  // The target counter is left alone, so targets handed out before a reset do not match handlers
  // added after it.
  static void reset(MPRemoteCommand& command) {
    std::lock_guard lock(command.mutex_);
    command.enabled_ = false;
    command.entries_.clear();
  }
};

namespace standin {

std::vector<MPRemoteCommandHandlerStatus> fire(MPRemoteCommand& command, std::optional<double> positionTime) {
  std::vector<MPRemoteCommandHandlerStatus> statuses;
  // The lambda fills a local by reference, which relies on sync returning only after the handlers
  // have run.
  dispatch::mainQueue()->sync([&] { statuses = RemoteCommandControl::dispatch(command, positionTime); });
  return statuses;
}

std::size_t targetCount(const MPRemoteCommand& command) { return RemoteCommandControl::targetCount(command); }

void resetRemoteCommands() {
  auto& center = MPRemoteCommandCenter::shared();
  // The cast on the like command gives the list a single pointer type; with mixed types it could
  // not be deduced. A command added to the centre has to be added here to be reset.
  for (MPRemoteCommand* command :
       {&center.playCommand(), &center.pauseCommand(), &center.togglePlayPauseCommand(), &center.nextTrackCommand(),
        &center.previousTrackCommand(), &center.changePlaybackPositionCommand(),
        static_cast<MPRemoteCommand*>(&center.likeCommand())}) {
    RemoteCommandControl::reset(*command);
  }
  // The active flag belongs to the derived class, so the reset through the base pointer does not
  // reach it.
  center.likeCommand().setActive(false);
}

}  // namespace standin
}  // namespace mediaplayer
