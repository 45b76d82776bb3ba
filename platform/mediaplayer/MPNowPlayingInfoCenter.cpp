#include "mediaplayer/MPNowPlayingInfoCenter.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "mediaplayer/MPMediaItemArtwork.h"
#include "mediaplayer/MediaPlayerStandIn.h"

namespace mediaplayer {
namespace {

struct NowPlaying {
  std::mutex mutex;
  std::optional<NowPlayingInfo> current;
  // Clearing publishes count as well and appear as empty optionals. The list grows until
  // resetNowPlaying.
  std::vector<std::optional<NowPlayingInfo>> publishes;
  bool echo = false;
};

NowPlaying& nowPlaying() {
  static auto* state = new NowPlaying();  // lives for the process
  return *state;
}

// Text for one entry, with "-" for an absent key or a null artwork. The alternatives are tried in
// turn and the last std::get assumes artwork is what remains, so a type added to the variant needs
// its own branch before it.
std::string describe(const NowPlayingInfo& info, std::string_view key) {
  auto found = info.find(key);
  if (found == info.end()) return "-";
  const NowPlayingValue& value = found->second;
  if (const auto* text = std::get_if<std::string>(&value)) return "\"" + *text + "\"";
  if (const auto* number = std::get_if<double>(&value)) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", *number);
    return buffer;
  }
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  const auto& artwork = std::get<std::shared_ptr<MPMediaItemArtwork>>(value);
  if (!artwork) return "-";
  // Fractions of the size are dropped: 300.5 by 200 reads 300x200.
  return std::to_string(static_cast<long>(artwork->boundsSize().width)) + "x" +
         std::to_string(static_cast<long>(artwork->boundsSize().height));
}

void echo(const std::optional<NowPlayingInfo>& info) {
  if (!info) {
    std::printf("now playing: none\n");
  } else {
    std::printf("now playing: title=%s rate=%s elapsed=%s duration=%s live=%s artwork=%s\n",
                describe(*info, MPMediaItemPropertyTitle).c_str(),
                describe(*info, MPNowPlayingInfoPropertyPlaybackRate).c_str(),
                describe(*info, MPNowPlayingInfoPropertyElapsedPlaybackTime).c_str(),
                describe(*info, MPMediaItemPropertyPlaybackDuration).c_str(),
                describe(*info, MPNowPlayingInfoPropertyIsLiveStream).c_str(),
                describe(*info, MPMediaItemPropertyArtwork).c_str());
  }
  // Makes the line visible at once even when stdout is a pipe or file and would be buffered.
  std::fflush(stdout);
}

}  // namespace

MPNowPlayingInfoCenter& MPNowPlayingInfoCenter::defaultCenter() {
  static auto* center = new MPNowPlayingInfoCenter();
  return *center;
}

std::optional<NowPlayingInfo> MPNowPlayingInfoCenter::nowPlayingInfo() const {
  // Held while the result is copied. The copy is the caller's own, though an artwork in it is
  // still the shared object.
  std::lock_guard lock(nowPlaying().mutex);
  return nowPlaying().current;
}

void MPNowPlayingInfoCenter::setNowPlayingInfo(std::optional<NowPlayingInfo> info) {
  std::lock_guard lock(nowPlaying().mutex);
  // Printed under the lock, so the lines come out in the order of the history. Echo and history
  // both need `info` before the move below empties it.
  if (nowPlaying().echo) echo(info);
  nowPlaying().publishes.push_back(info);
  nowPlaying().current = std::move(info);
}

namespace standin {

std::vector<std::optional<NowPlayingInfo>> nowPlayingPublishes() {
  std::lock_guard lock(nowPlaying().mutex);
  return nowPlaying().publishes;
}

// Leaves the echo setting as it was.
void resetNowPlaying() {
  std::lock_guard lock(nowPlaying().mutex);
  nowPlaying().current.reset();
  nowPlaying().publishes.clear();
}

void echoPublishes(bool on) {
  std::lock_guard lock(nowPlaying().mutex);
  nowPlaying().echo = on;
}

}  // namespace standin
}  // namespace mediaplayer
