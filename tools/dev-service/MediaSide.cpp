// The media side of the development service: demo media made at start by
// make-demo-media.sh into a folder of its own, served under "/media/" with
// ranges (the HLS stream at /media/hls/vod.m3u8).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "DevService.h"

extern char** environ;

namespace vesk::devservice {
namespace {

constexpr const char* kPrefix = "/media/";

// mkdtemp replaces the X's in place, so pattern holds the created folder's name afterwards.
std::filesystem::path makeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-dev-media-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make the demo media folder");
  return pattern;
}

// Blocks until the script has ended, with the folder as its only argument. A failed start, a death
// by signal and a non-zero exit status each throw.
void runScript(const std::filesystem::path& folder) {
  std::string script = VESK_DEV_MEDIA_SCRIPT;
  std::string target = folder.string();
  char* argv[] = {script.data(), target.data(), nullptr};
  pid_t child = 0;
  // Passing environ gives the script this process's environment.
  if (posix_spawn(&child, script.c_str(), nullptr, nullptr, argv, environ) != 0)
    throw std::runtime_error("cannot run " + script);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(script + " failed");
}

class MediaSide : public DevSide {
 public:
  explicit MediaSide(DevContext& context) : folder_(makeFolder()) {
    // A constructor that throws never gets its destructor run, so the folder has to be removed
    // here.
    try {
      runScript(folder_);
    } catch (...) {
      removeFolder();
      throw;
    }
    // Served only once the script has succeeded, so clients don't meet half-written media.
    context.http.serveFolder(kPrefix, folder_);
    context.log("media: demo HLS at " + context.http.baseUrl() + kPrefix + "hls/vod.m3u8");
  }
  ~MediaSide() override { removeFolder(); }

 private:
  void removeFolder() {
    // The error_code overload reports failure without throwing, which matters in the destructor
    // and while another exception is being handled.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path folder_;
};

const SideRegistration kMedia{"media", [](DevContext& context) { return std::make_unique<MediaSide>(context); }};

}  // namespace
}  // namespace vesk::devservice
