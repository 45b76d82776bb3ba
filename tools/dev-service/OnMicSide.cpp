// The on-mic side of the development service: "/media/onmic/demo.flv" on the
// HTTP side, 8 s of AAC in FLV made by ffmpeg at start and sent as a live
// stream would be, each tag when its timestamp comes due. It tells the
// User-Agent and Referer of every request.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DevService.h"

namespace vesk::devservice {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPath = "/media/onmic/demo.flv";
constexpr std::size_t kFileHeader = 13;  // signature, offset and PreviousTagSize0 of ffmpeg's FLV

// Takes the arguments by value because execvp wants mutable pointers; they point into these
// strings. The first argument is the program, looked up on PATH.
bool runFfmpeg(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[0], argv.data());
    // Reached only if execvp failed. _exit leaves without running the parent's exit handlers or
    // flushing its copied buffers, and 127 makes the parent's check fail.
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string makeDemoStream() {
  std::string pattern = (fs::temp_directory_path() / "vesk-onmic-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("onmic: cannot make a temporary folder");
  const fs::path file = fs::path(pattern) / "demo.flv";
  const bool made = runFfmpeg({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=440:duration=8:sample_rate=44100", "-ac", "2", "-c:a", "aac", "-b:a",
                               "64k", "-f", "flv", file.string()});
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Removed before the result is tested, so a failed run leaves no folder behind either.
  fs::remove_all(pattern);
  if (!made || bytes.size() < kFileHeader) throw std::runtime_error("onmic: ffmpeg could not make the demo stream");
  return bytes;
}

struct TimedTag {
  std::chrono::milliseconds due;
  std::string bytes;  // the tag with its PreviousTagSize
};

// A tag is an 11-byte header, its body and a 4-byte PreviousTagSize, hence the 15. Size bytes 00
// 01 00 mean a body of 256 and a step of 271.
std::vector<TimedTag> splitTags(const std::string& flv) {
  std::vector<TimedTag> tags;
  auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(flv[at])); };
  for (std::size_t at = kFileHeader; at + 15 <= flv.size();) {
    const std::size_t size = (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
    // FLV keeps the timestamp's top 8 bits in a separate byte after the lower 24: 00 03 E8
    // followed by 00 is 1000 ms.
    const std::uint32_t timestamp = (byte(at + 7) << 24) | (byte(at + 4) << 16) | (byte(at + 5) << 8) | byte(at + 6);
    // A last tag cut short is taken as far as it goes, which also ends the loop.
    const std::size_t length = std::min(size + 15, flv.size() - at);
    tags.push_back({std::chrono::milliseconds(timestamp), flv.substr(at, length)});
    at += length;
  }
  return tags;
}

// The watcher thread notices each hit, sets up the body for the next request and starts a pacer
// thread that feeds the one just taken. mutex_ guards stopping_, which ends both kinds of thread.
class OnMicSide final : public DevSide {
 public:
  explicit OnMicSide(DevContext& context) : context_(context), stream_(makeDemoStream()), tags_(splitTags(stream_)) {
    offerNext();
    watcher_ = std::thread([this] { watch(); });
  }

  ~OnMicSide() override {
    {
      // Set under the lock so that a pacer cannot miss the wake-up between testing the flag and
      // going to sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    // The watcher goes first because it adds to pacers_; after this join the list no longer
    // changes.
    watcher_.join();
    for (auto& pacer : pacers_) pacer.join();
  }

 private:
  // Each request takes the reply offered last; the next one is offered at once.
  void offerNext() {
    next_ = std::make_shared<httptest::PushedBody>();
    context_.http.setReply(kPath, httptest::HttpReply::pushedBody(next_).withContentType("video/x-flv"));
  }

  void watch() {
    for (std::size_t served = 0;;) {
      // The time-out lets the loop look at stopping_ about every 200 ms when no request comes.
      if (context_.http.waitForHits(kPath, served + 1, httptest::Millis(200))) {
        auto body = next_;
        offerNext();
        ++served;
        tellRequest();
        // The thread holds its own shared pointer, so the body outlives its replacement in next_.
        pacers_.emplace_back([this, body] { pace(*body); });
      }
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
  }

  void tellRequest() {
    // Goes through the whole request list each time; lastTold_ skips those already told.
    for (const auto& request : context_.http.requests()) {
      if (request.path != kPath || request.receivedAt <= lastTold_) continue;
      lastTold_ = request.receivedAt;
      context_.log("onmic: " + request.method + " " + kPath +
                   " User-Agent: " + request.header("User-Agent").value_or("(none)") +
                   ", Referer: " + request.header("Referer").value_or("(none)"));
    }
  }

  void pace(httptest::PushedBody& body) {
    const auto start = std::chrono::steady_clock::now();
    body.push(stream_.substr(0, kFileHeader));
    for (const TimedTag& tag : tags_) {
      std::unique_lock lock(mutex_);
      // Deadlines count from the start of this request, so delays don't add up: a tag stamped 1000
      // ms is due one second in. On stopping it returns without ending the body.
      if (stopped_.wait_until(lock, start + tag.due, [this] { return stopping_; })) return;
      // Pushing without the lock keeps other pacers and the destructor from waiting on it.
      lock.unlock();
      body.push(tag.bytes);
    }
    body.end();
  }

  DevContext& context_;
  const std::string stream_;
  // Built from stream_, which therefore has to be declared first.
  const std::vector<TimedTag> tags_;
  std::shared_ptr<httptest::PushedBody> next_;
  httptest::Clock::time_point lastTold_{};
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<std::thread> pacers_;
  std::thread watcher_;
};

const SideRegistration kOnMic{"onmic", [](DevContext& context) { return std::make_unique<OnMicSide>(context); }};

}  // namespace
}  // namespace vesk::devservice
