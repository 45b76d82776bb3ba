// Stand-in for MediaPlayer's now-playing centre: the information the lock
// screen shows, or none. Nothing is shown; every publish is recorded for the
// controls. Any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mediaplayer {

class MPMediaItemArtwork;

// MediaPlayer's keys; each stands for its own name.
inline constexpr std::string_view MPMediaItemPropertyTitle = "MPMediaItemPropertyTitle";
inline constexpr std::string_view MPMediaItemPropertyArtist = "MPMediaItemPropertyArtist";
inline constexpr std::string_view MPMediaItemPropertyAlbumTitle = "MPMediaItemPropertyAlbumTitle";
inline constexpr std::string_view MPMediaItemPropertyPlaybackDuration = "MPMediaItemPropertyPlaybackDuration";
inline constexpr std::string_view MPMediaItemPropertyArtwork = "MPMediaItemPropertyArtwork";
inline constexpr std::string_view MPNowPlayingInfoPropertyElapsedPlaybackTime =
    "MPNowPlayingInfoPropertyElapsedPlaybackTime";
inline constexpr std::string_view MPNowPlayingInfoPropertyDefaultPlaybackRate =
    "MPNowPlayingInfoPropertyDefaultPlaybackRate";
inline constexpr std::string_view MPNowPlayingInfoPropertyPlaybackRate = "MPNowPlayingInfoPropertyPlaybackRate";
inline constexpr std::string_view MPNowPlayingInfoPropertyIsLiveStream = "MPNowPlayingInfoPropertyIsLiveStream";

using NowPlayingValue = std::variant<std::string, double, bool, std::shared_ptr<MPMediaItemArtwork>>;
using NowPlayingInfo = std::map<std::string, NowPlayingValue, std::less<>>;

class MPNowPlayingInfoCenter {
 public:
  static MPNowPlayingInfoCenter& defaultCenter();

  std::optional<NowPlayingInfo> nowPlayingInfo() const;
  // None clears what the lock screen shows.
  void setNowPlayingInfo(std::optional<NowPlayingInfo> info);

 private:
  MPNowPlayingInfoCenter() = default;
};

}  // namespace mediaplayer
