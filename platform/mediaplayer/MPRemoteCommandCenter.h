// Stand-in for MediaPlayer's remote commands: the lock screen's and control
// centre's buttons. Handlers run on the main thread, in the order they were
// added; only enabled commands reach them (the controls fire them).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace mediaplayer {

enum class MPRemoteCommandHandlerStatus {
  success,
  noSuchContent,
  noActionableNowPlayingItem,
  deviceNotFound,
  commandFailed
};

class MPRemoteCommand;

struct MPRemoteCommandEvent {
  MPRemoteCommand* command = nullptr;
  // The position asked for, in seconds: only a change-position command's
  // events carry one, and even those may come without.
  std::optional<double> positionTime;
};

// What addTarget answers, to remove the handler again.
struct MPRemoteCommandTarget {
  std::uint64_t id = 0;
  bool operator==(const MPRemoteCommandTarget&) const = default;
};

class MPRemoteCommand {
 public:
  using Handler = std::function<MPRemoteCommandHandlerStatus(const MPRemoteCommandEvent&)>;

  MPRemoteCommand() = default;
  virtual ~MPRemoteCommand() = default;
  MPRemoteCommand(const MPRemoteCommand&) = delete;
  MPRemoteCommand& operator=(const MPRemoteCommand&) = delete;

  bool isEnabled() const;
  void setEnabled(bool enabled);
  MPRemoteCommandTarget addTarget(Handler handler);
  // Unknown targets are ignored.
  void removeTarget(MPRemoteCommandTarget target);

 protected:
  mutable std::mutex mutex_;

 private:
  friend struct RemoteCommandControl;  // the controls, in MediaPlayerStandIn.h
  struct Entry {
    MPRemoteCommandTarget target;
    Handler handler;
  };
  bool enabled_ = false;
  std::uint64_t nextTarget_ = 1;
  std::vector<Entry> entries_;
};

// The like command: its active flag shows whether the item is liked.
class MPFeedbackCommand : public MPRemoteCommand {
 public:
  bool isActive() const;
  void setActive(bool active);

 private:
  bool active_ = false;
};

class MPRemoteCommandCenter {
 public:
  static MPRemoteCommandCenter& shared();

  MPRemoteCommand& playCommand() { return play_; }
  MPRemoteCommand& pauseCommand() { return pause_; }
  MPRemoteCommand& togglePlayPauseCommand() { return togglePlayPause_; }
  MPRemoteCommand& nextTrackCommand() { return nextTrack_; }
  MPRemoteCommand& previousTrackCommand() { return previousTrack_; }
  MPRemoteCommand& changePlaybackPositionCommand() { return changePlaybackPosition_; }
  MPFeedbackCommand& likeCommand() { return like_; }

 private:
  MPRemoteCommandCenter() = default;

  MPRemoteCommand play_, pause_, togglePlayPause_, nextTrack_, previousTrack_, changePlaybackPosition_;
  MPFeedbackCommand like_;
};

}  // namespace mediaplayer
