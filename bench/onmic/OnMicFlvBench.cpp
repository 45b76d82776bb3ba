// bench_onmic_flv [runs]
//
// Makes a 30-minute AAC FLV with ffmpeg (3 s of tone looped 600 times), then
// turns it into ADTS both ways, each `runs` times (default 5): with the
// on-mic demultiplexer as the recorder uses it (16 KiB chunks, one write per
// chunk into a file), and with `ffmpeg -c copy -f adts` as a child process.
// Prints the median throughput of each and their ratio; fails when the
// outputs differ or the demultiplexer is not at least twice as fast.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/FileHandle.h"
#include "media/OnMicFlvDemuxer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Seconds = std::chrono::duration<double>;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 16 * 1024;
constexpr double kRequiredRatio = 2.0;

bool run(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool demultiplex(const Bytes& flv, const fs::path& out) {
  std::ofstream(out, std::ios::trunc).close();
  auto file = foundation::FileHandle::forWritingAtPath(out.string());
  if (!file) return false;
  vesk::media::OnMicFlvDemuxer demuxer;
  demuxer.startRecording();
  Bytes written;
  for (std::size_t at = 0; at < flv.size(); at += kChunk) {
    written.clear();
    demuxer.feed(std::span(flv).subspan(at, std::min(kChunk, flv.size() - at)), written);
    if (!written.empty() && !file->write(written.data(), written.size())) return false;
  }
  return static_cast<bool>(file->close());
}

template <class Work>
double medianSeconds(int runs, Work work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!work()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    times.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string pattern = (fs::temp_directory_path() / "vesk-onmic-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path folder = pattern;
  const fs::path tone = folder / "tone.flv", input = folder / "in.flv";
  const fs::path ours = folder / "ours.aac", theirs = folder / "out.aac";
  const bool made = run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=3:sample_rate=44100", "-ac", "2", "-c:a", "aac", "-b:a", "64k",
                         "-f", "flv", tone.string()}) &&
                    run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-stream_loop", "599", "-i", tone.string(), "-c",
                         "copy", "-f", "flv", input.string()});
  if (!made) {
    std::fprintf(stderr, "ffmpeg could not make the input\n");
    return 1;
  }
  const Bytes flv = readFile(input);
  const double megabytes = double(flv.size()) / (1024 * 1024);

  const double demuxerSeconds = medianSeconds(runs, [&] { return demultiplex(flv, ours); });
  const double ffmpegSeconds = medianSeconds(runs, [&] {
    return run(
        {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", input.string(), "-c", "copy", "-f", "adts", theirs.string()});
  });
  const bool identical = readFile(ours) == readFile(theirs);
  const double ratio = ffmpegSeconds / demuxerSeconds;
  std::printf("input: %.1f MB of FLV, median of %d runs\n", megabytes, runs);
  std::printf("demultiplexer: %.1f MB/s (%.3f s)\n", megabytes / demuxerSeconds, demuxerSeconds);
  std::printf("ffmpeg -c copy -f adts: %.1f MB/s (%.3f s)\n", megabytes / ffmpegSeconds, ffmpegSeconds);
  std::printf("ratio: %.1f; outputs %s\n", ratio, identical ? "identical" : "DIFFER");
  fs::remove_all(folder);
  return identical && ratio >= kRequiredRatio ? 0 : 1;
}
