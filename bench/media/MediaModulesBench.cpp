// The HLS downloader and the trimmer against the ffmpeg command, side by
// side and alternating in one run: downloadToMp4 of a 60 s 720p HLS stream
// on loopback against `ffmpeg -i URL -c copy -movflags +faststart`, and
// trimMp4 of 20 s to 40 s of a 60 s 720p MP4 against
// `ffmpeg -ss 20 -to 40 -i src.mp4 -c copy -movflags +faststart`. Prints the
// medians and their ratios (goal: at most 1.1 each).
//
//   bench_media_modules [runs]
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "BenchMedia.h"
#include "foundation/FoundationStandIn.h"
#include "http/HttpTestServer.h"
#include "media/HlsDownloaderModule.h"
#include "media/MediaTrimModule.h"

namespace {

namespace fs = std::filesystem;
using vesk::bench::median;
using vesk::bench::shell;
using vesk::bench::timed;

// Runs a promise method to its end; answers whether it resolved.
template <class Call>
bool settles(Call call) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool resolved = false;
  auto [resolve, reject] = jshost::makePromise([&](jshost::PromiseOutcome outcome) {
    std::lock_guard lock(mutex);
    finished = true;
    resolved = outcome.resolved;
    if (!resolved) std::fprintf(stderr, "%s %s\n", outcome.code.c_str(), outcome.message.c_str());
    done.notify_all();
  });
  call(resolve, reject);
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
  return resolved;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto made = vesk::bench::makeBenchMedia();
  if (!made) return 1;
  const fs::path folder = *made;
  foundation::standin::setContainerRoot((folder / "container").string());

  vesk::httptest::HttpServer server;
  server.serveFolder("/hls/", folder / "hls");
  const std::string playlist = server.baseUrl() + "/hls/index.m3u8";
  const std::string source = (folder / "src.mp4").string();
  const std::string peerOutput = (folder / "peer.mp4").string();
  auto downloader = std::make_shared<vesk::media::HlsDownloaderModule>();
  auto trimmer = std::make_shared<vesk::media::MediaTrimModule>();

  std::vector<double> downloadOurs, downloadPeer, trimOurs, trimPeer;
  for (int run = 0; run < runs; ++run) {
    downloadOurs.push_back(timed([&] {
      return settles(
          [&](auto resolve, auto reject) { downloader->downloadToMp4("bench", playlist, "", {}, resolve, reject); });
    }));
    downloadPeer.push_back(timed([&] {
      return shell("ffmpeg -v error -nostdin -i '" + playlist + "' -c copy -movflags +faststart -y '" + peerOutput +
                   "'");
    }));
    trimOurs.push_back(timed([&] {
      return settles(
          [&](auto resolve, auto reject) { trimmer->trimMp4(source, 20000, 40000, "bench", resolve, reject); });
    }));
    trimPeer.push_back(timed([&] {
      return shell("ffmpeg -v error -nostdin -ss 20 -to 40 -i '" + source + "' -c copy -movflags +faststart -y '" +
                   peerOutput + "'");
    }));
  }
  vesk::bench::report("downloadToMp4, 60 s 720p HLS", median(downloadOurs), median(downloadPeer), 1.1);
  vesk::bench::report("trimMp4, 20 s of a 60 s 720p MP4", median(trimOurs), median(trimPeer), 1.1);
  fs::remove_all(folder);
  return 0;
}
