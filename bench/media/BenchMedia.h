// What the media benchmarks share: 60 s of 720p test pattern and tone made
// with ffmpeg's lavfi sources, as HLS in 6 s segments and as a faststart
// MP4, in a temporary folder; and the report of a run beside ffmpeg's.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "BenchRuns.h"

namespace vesk::bench {

namespace fs = std::filesystem;

// The folder holds hls/index.m3u8 with its segments and src.mp4; none when
// ffmpeg failed.
inline std::optional<fs::path> makeBenchMedia() {
  std::string pattern = (fs::temp_directory_path() / "vesk-media-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  const fs::path folder = pattern;
  fs::create_directories(folder / "hls");
  const std::string inputs =
      "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1280x720:rate=30 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 60 -c:v libx264 -preset veryfast -g 60 -keyint_min 60 "
      "-sc_threshold 0 -pix_fmt yuv420p -b:v 3M -c:a aac -b:a 128k ";
  std::printf("making 60 s of 720p media...\n");
  const std::string hls = "cd '" + (folder / "hls").string() + "' && " + inputs +
                          "-f hls -hls_time 6 -hls_playlist_type vod -hls_segment_filename 'seg%d.ts' index.m3u8";
  const std::string mp4 = inputs + "-movflags +faststart '" + (folder / "src.mp4").string() + "'";
  if (!shell(hls) || !shell(mp4)) {
    fs::remove_all(folder);
    return std::nullopt;
  }
  return folder;
}

inline void report(const char* what, double ours, double peer, double goal) {
  std::printf("%-34s ours %8.3f s   ffmpeg %8.3f s   ratio %.2f (goal <= %.1f)\n", what, ours, peer, ours / peer, goal);
}

}  // namespace vesk::bench
