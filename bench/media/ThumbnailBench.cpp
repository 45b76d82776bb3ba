// A video thumbnail on a cache miss against the ffmpeg command, side by side
// in one run: `extractVideoThumbnail` of a 10 s 1080p clip (decode, fit in
// 480 x 480, JPEG, atomic write, prune) beside `ffmpeg -ss 0 -i CLIP
// -frames:v 1 out.jpg` as a child process. The clip is made at start-up
// from ffmpeg's lavfi sources. Prints the medians and the ratio (goal: at
// most 1).
//
//   bench_thumbnail [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "BenchRuns.h"
#include "foundation/FoundationStandIn.h"
#include "jshost/Promise.h"
#include "media/VideoSnapshotModule.h"

namespace {

namespace fs = std::filesystem;
using vesk::bench::median;
using vesk::bench::shell;
using vesk::bench::timed;

// A miss every time: the cached thumbnail is removed first.
bool thumbnail(vesk::media::VideoSnapshotModule& module, const std::string& url, const fs::path& cached) {
  fs::remove(cached);
  std::promise<bool> made;
  auto [resolve, reject] = jshost::makePromise(
      [&made](jshost::PromiseOutcome outcome) { made.set_value(outcome.resolved && !outcome.value.isNull()); });
  module.extractVideoThumbnail(url, resolve, reject);
  return made.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::string pattern = (fs::temp_directory_path() / "vesk-thumbnail-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path folder = pattern;
  const std::string clip = (folder / "clip.mp4").string();
  std::printf("making 10 s of 1080p video...\n");
  if (!shell("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 -c:v libx264 "
             "-pix_fmt yuv420p -g 250 '" +
             clip + "'"))
    return 1;
  foundation::standin::setContainerRoot((folder / "container").string());
  auto module = std::make_shared<vesk::media::VideoSnapshotModule>();
  const std::string url = "file://" + clip;
  const fs::path cached =
      folder / "container/Library/Application Support/vesk_video_thumbs" / (vesk::media::sha256Hex(url) + ".jpg");
  const std::string peerOutput = (folder / "out.jpg").string();

  std::vector<double> ours, peer;
  for (int run = 0; run < runs; ++run) {
    ours.push_back(timed([&] { return thumbnail(*module, url, cached); }));
    peer.push_back(timed(
        [&] { return shell("ffmpeg -v error -nostdin -y -ss 0 -i '" + clip + "' -frames:v 1 '" + peerOutput + "'"); }));
  }
  double oursMedian = median(ours), peerMedian = median(peer);
  std::printf("thumbnail on a cache miss, 1080p   module %8.3f s   ffmpeg %8.3f s   ratio %.2f (goal <= 1.0)\n",
              oursMedian, peerMedian, oursMedian / peerMedian);
  fs::remove_all(folder);
  return 0;
}
