// Reading a gift archive: the file read plus unzipFirstPag (CRC included)
// beside Info-ZIP's `unzip -p ARCHIVE ENTRY >/dev/null` as a child process,
// over one archive of a 4 MiB, partly compressible .pag made with `zip -9`
// at start. Prints the median time of each and their ratio, and fails when
// ours is slower (ratio above 1.0).
//
//   bench_gift_archive [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "media/GiftArchive.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vesk::media::GiftArchive::Bytes;

constexpr std::size_t kAnimationSize = 4u << 20;
constexpr const char* kEntry = "gift.pag";

// Runs the program with its output to /dev/null; answers its exit status.
int run(std::vector<std::string> arguments, const fs::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Half noise, half text: zip -9 packs it to a little over half.
Bytes animation() {
  Bytes bytes(kAnimationSize);
  std::mt19937 random(7);
  const std::string text = "frame: layer sparkle, opacity 0.85, scale 1.2; ";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = (i / 4096) % 2 ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(text[i % text.size()]);
  }
  bytes[0] = 'P', bytes[1] = 'A', bytes[2] = 'G';
  return bytes;
}

double medianMilliseconds(int rounds, const std::function<bool()>& work) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!work()) {
      std::fprintf(stderr, "a round failed\n");
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  char pattern[] = "/tmp/vesk-gift-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path folder = pattern;
  const Bytes pag = animation();
  std::ofstream(folder / kEntry, std::ios::binary).write(reinterpret_cast<const char*>(pag.data()), pag.size());
  if (run({"zip", "-q", "-9", "archive.zip", kEntry}, folder) != 0) {
    std::fprintf(stderr, "zip failed (is it installed?)\n");
    return 1;
  }
  const fs::path archive = folder / "archive.zip";
  const std::uintmax_t zipped = fs::file_size(archive);

  auto readAndUnzip = [&] {
    std::ifstream file(archive, std::ios::binary);
    Bytes bytes(fs::file_size(archive));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return vesk::media::GiftArchive::unzipFirstPag(bytes);
  };
  if (readAndUnzip() != pag) {
    std::fprintf(stderr, "the archive did not answer its .pag\n");
    return 1;
  }
  const double ours = medianMilliseconds(rounds, [&] { return readAndUnzip().has_value(); });
  const double peer = medianMilliseconds(rounds, [&] {
    return run({"unzip", "-p", "archive.zip", kEntry}, folder) == 0;
  });
  fs::remove_all(folder);

  const double ratio = ours / peer;
  std::printf("archive of a %zu-byte .pag (%ju bytes zipped), median of %d rounds\n", pag.size(), zipped, rounds);
  std::printf(
      "read + unzipFirstPag: %.2f ms\nunzip -p:             %.2f ms\nratio:                %.2f (goal <= 1.0)\n", ours,
      peer, ratio);
  return ratio <= 1.0 ? 0 : 1;
}
