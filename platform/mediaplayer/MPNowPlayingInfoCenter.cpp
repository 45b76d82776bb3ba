#include "mediaplayer/MPNowPlayingInfoCenter.h"

#include <mutex>
#include <vector>

#include "mediaplayer/MediaPlayerStandIn.h"

namespace mediaplayer {
namespace {

struct NowPlaying {
  std::mutex mutex;
  std::optional<NowPlayingInfo> current;
  std::vector<std::optional<NowPlayingInfo>> publishes;
};

NowPlaying& nowPlaying() {
  static auto* state = new NowPlaying();  // lives for the process
  return *state;
}

}  // namespace

MPNowPlayingInfoCenter& MPNowPlayingInfoCenter::defaultCenter() {
  static auto* center = new MPNowPlayingInfoCenter();
  return *center;
}

std::optional<NowPlayingInfo> MPNowPlayingInfoCenter::nowPlayingInfo() const {
  std::lock_guard lock(nowPlaying().mutex);
  return nowPlaying().current;
}

void MPNowPlayingInfoCenter::setNowPlayingInfo(std::optional<NowPlayingInfo> info) {
  std::lock_guard lock(nowPlaying().mutex);
  nowPlaying().publishes.push_back(info);
  nowPlaying().current = std::move(info);
}

namespace standin {

std::vector<std::optional<NowPlayingInfo>> nowPlayingPublishes() {
  std::lock_guard lock(nowPlaying().mutex);
  return nowPlaying().publishes;
}

void resetNowPlaying() {
  std::lock_guard lock(nowPlaying().mutex);
  nowPlaying().current.reset();
  nowPlaying().publishes.clear();
}

}  // namespace standin
}  // namespace mediaplayer
