// Media stand-ins against the ffmpeg command, side by side in one run: the
// remux of a 60 s 720p HLS stream on loopback into a faststart MP4, and the
// image generator's mid-GOP frame of a 60 s 720p MP4 at zero tolerance as
// RGBA. The media are made at start-up with ffmpeg's lavfi sources. Prints
// the median of each and the ratios (goals: at most 1.1 and 1).
//
//   bench_media [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "BenchRuns.h"
#include "avfoundation/AVAssetExportSession.h"
#include "avfoundation/AVAssetImageGenerator.h"
#include "http/HttpTestServer.h"

namespace {

namespace fs = std::filesystem;
using vesk::bench::median;
using vesk::bench::shell;
using vesk::bench::timed;

// With 25 frames a second and a keyframe every 50, 31.0 s is frame 775, 25 past the keyframe at
// frame 750, so reaching it exactly takes decoding and not just a seek.
constexpr double kFrameTime = 31.0;  // a GOP of 2 s: a second past the keyframe

// Turns the asynchronous export into a blocking call that `timed` can measure; a session that
// can't be made or ends in a status other than completed counts as a failed run.
bool exportPlaylist(const std::string& playlist, const std::string& output) {
  // Each run reuses this path, so the last run's file goes first; on the first run there is
  // nothing to remove, which is no error.
  fs::remove(output);
  auto session =
      avfoundation::AVAssetExportSession::make(avfoundation::AVURLAsset::make(*foundation::URL::parse(playlist)),
                                               avfoundation::AVAssetExportPresetHighestQuality);
  if (!session) return false;
  session->setOutputURL(foundation::URL::fileURL(output));
  session->setOutputFileType(avfoundation::AVFileTypeMPEG4);
  session->setShouldOptimizeForNetworkUse(true);
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  // The callback writes to locals of this function by reference, so the function must not return
  // before it has run. Notifying under the lock keeps the waiter from leaving and destroying
  // `done` during the call.
  session->exportAsynchronously([&] {
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  // The predicate covers an export that finishes before the wait begins, as well as spurious
  // wakeups. There is no time limit.
  done.wait(lock, [&] { return finished; });
  return session->status() == avfoundation::AVAssetExportSessionStatus::completed;
}

bool generateFrame(const std::string& file) {
  avfoundation::AVAssetImageGenerator generator(avfoundation::AVURLAsset::make(foundation::URL::fileURL(file)));
  generator.requestedTimeToleranceBefore = avfoundation::CMTime::zero();
  generator.requestedTimeToleranceAfter = avfoundation::CMTime::zero();
  // At a timescale of 600 the time is 18600/600, and one frame at 25 a second lasts 24 units, so
  // the request falls exactly on a frame. Only success is checked, not the pixels.
  return generator.copyCGImage(avfoundation::CMTime::makeWithSeconds(kFrameTime, 600)).ok();
}

void report(const char* what, double ours, double peer, double goal) {
  std::printf("%-34s stand-in %8.3f s   ffmpeg %8.3f s   ratio %.2f (goal <= %.1f)\n", what, ours, peer, ours / peer,
              goal);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number parses as 0 and is raised to 1, since the median needs at least one
  // value.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string pattern = (fs::temp_directory_path() / "vesk-media-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  fs::path folder = pattern;
  fs::create_directories(folder / "hls");
  std::string source =
      "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=60 -f lavfi -i sine=frequency=440:duration=60 "
      "-c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -shortest ";
  std::printf("making 60 s of 720p media...\n");
  // The second command copies the streams of the first one's MP4, so the order matters. Copying
  // can cut only at keyframes, and the fixed 2 s GOP puts one at every segment boundary.
  if (!shell("ffmpeg -v error -nostdin -y " + source + "'" + (folder / "long.mp4").string() + "'") ||
      !shell("ffmpeg -v error -nostdin -y -i '" + (folder / "long.mp4").string() +
             "' -c copy -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename '" +
             (folder / "hls/seg%d.ts").string() + "' '" + (folder / "hls/vod.m3u8").string() + "'"))
    return 1;

  vesk::httptest::HttpServer server;
  server.serveFolder("/hls/", folder / "hls");
  std::string playlist = server.baseUrl() + "/hls/vod.m3u8";
  std::string ours = (folder / "ours.mp4").string();
  std::string theirs = (folder / "theirs.mp4").string();
  std::string rgba = (folder / "frame.rgba").string();
  std::string file = (folder / "long.mp4").string();

  std::vector<double> remuxOurs, remuxPeer, frameOurs, framePeer;
  for (int run = 0; run < runs; ++run) {
    // Both sides take turns within a run, so a change in machine load touches both. A failure in
    // `timed` ends the process.
    remuxOurs.push_back(timed([&] { return exportPlaylist(playlist, ours); }));
    remuxPeer.push_back(timed([&] {
      return shell("ffmpeg -v error -nostdin -i '" + playlist + "' -c copy -movflags +faststart -y '" + theirs + "'");
    }));
    frameOurs.push_back(timed([&] { return generateFrame(file); }));
    framePeer.push_back(timed([&] {
      // The peer's time includes starting a shell and ffmpeg; `-ss` before `-i` seeks in the input
      // rather than decoding from the beginning.
      return shell("ffmpeg -v error -nostdin -ss " + std::to_string(kFrameTime) + " -i '" + file +
                   "' -frames:v 1 -f rawvideo -pix_fmt rgba -y '" + rgba + "'");
    }));
  }
  report("HLS remux, faststart MP4", median(remuxOurs), median(remuxPeer), 1.1);
  report("generator frame, zero tolerance", median(frameOurs), median(framePeer), 1.0);
  fs::remove_all(folder);
  return 0;
}
