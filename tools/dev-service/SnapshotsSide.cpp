// The snapshots side of the development service: a portrait clip at
// "/snapshots/portrait.mp4" for the demo's video thumbnails, made at start
// by ffmpeg from its lavfi sources. It tells the User-Agent each request of
// the clip carries.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DevService.h"

// Makes a temporary folder, has an ffmpeg child process write one clip into it, serves the folder
// over the shared HTTP server and runs a thread that logs requests for the clip. The constructor
// waits for ffmpeg, so the folder is served only once the clip is complete. The thread and the
// destructor share one atomic stop flag.
extern char** environ;

namespace vesk::devservice {
namespace {

constexpr const char* kClipPath = "/snapshots/portrait.mp4";

std::filesystem::path makeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-dev-snapshots-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and the
  // pattern then holds the real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make the snapshots side's folder");
  return pattern;
}

// The portrait fixture of the tests: 1080 x 1920, one second.
void makeClip(const std::filesystem::path& file) {
  std::vector<std::string> arguments = {"ffmpeg",     "-v",      "error",
                                        "-nostdin",   "-y",      "-f",
                                        "lavfi",      "-i",      "testsrc2=size=1080x1920:rate=5:duration=1",
                                        "-c:v",       "libx264", "-pix_fmt",
                                        "yuv420p",    "-crf",    "35",
                                        file.string()};
  // These pointers lead into the strings above, so the arguments must stay unchanged until the
  // spawn; the list has to end in a null pointer.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot run ffmpeg");
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and counts as a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ffmpeg could not make the clip");
}

class SnapshotsSide : public DevSide {
 public:
  explicit SnapshotsSide(DevContext& context) : context_(context), folder_(makeFolder()) {
    makeClip(folder_ / "portrait.mp4");
    context.http.serveFolder("/snapshots/", folder_);
    // Started last, because the thread reads members that must be ready by then.
    teller_ = std::thread([this] { tellRequests(); });
  }
  ~SnapshotsSide() override {
    stopping_ = true;
    // The join comes before the folder is removed and the members go; the error code keeps a
    // failed removal from throwing out of the destructor.
    teller_.join();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  void tellRequests() {
    std::size_t told = 0;
    while (!stopping_) {
      // The short wait lets the loop look at the stop flag again when no request comes.
      if (!context_.http.waitForHits(kClipPath, told + 1, httptest::Millis(200))) continue;
      std::vector<httptest::HttpRequest> clipRequests;
      for (auto& request : context_.http.requests())
        if (request.path == kClipPath) clipRequests.push_back(std::move(request));
      // The server's list holds earlier requests too, so telling starts after those already told:
      // with 2 told and 5 found, indexes 2 to 4 are logged and the next wait is for a sixth.
      for (std::size_t i = told; i < clipRequests.size(); ++i)
        context_.log("snapshots: clip asked with User-Agent " +
                     clipRequests[i].header("User-Agent").value_or("(none)"));
      told = clipRequests.size();
    }
  }

  DevContext& context_;
  std::filesystem::path folder_;
  std::atomic<bool> stopping_{false};
  std::thread teller_;
};

const SideRegistration kSnapshots{"snapshots",
                                  [](DevContext& context) { return std::make_unique<SnapshotsSide>(context); }};

}  // namespace
}  // namespace vesk::devservice
