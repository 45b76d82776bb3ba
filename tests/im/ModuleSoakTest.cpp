// Connect and disconnect cycles of the IM modules against the development
// IM service, run as its own process: however many cycles run, the app's
// descriptors and threads come back to what they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "BridgeHarness.h"
#include "ImTestSupport.h"
#include "im/NimChatroomClient.h"
#include "im/NimCommonlinkSession.h"
#include "im/NimProtocol.h"
#include "im/NimQChatClient.h"

extern char** environ;

namespace vesk::im {
namespace {

using namespace imtestsupport;
using Clock = std::chrono::steady_clock;

constexpr int kCycles = 200;
constexpr int kWarmUpCycles = 5;  // thread pools and caches grow to their size first
constexpr double kSoakTimeScale = 0.05;

std::size_t entriesIn(const char* folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

struct Footprint {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  // Idle pool threads retire, so a footprint may shrink; it must not grow.
  bool within(const Footprint& limit) const { return descriptors <= limit.descriptors && threads <= limit.threads; }
};

Footprint footprint() { return {entriesIn("/proc/self/fd"), entriesIn("/proc/self/task")}; }

bool nothingRunning() {
  return NimChatroomClient::workersRunning() == 0 && NimCommonlinkSession::workersRunning() == 0 &&
         NimQChatClient::backgroundTasksRunning() == 0 && NimProtocol::syncHttpGetTransfersRunning() == 0;
}

// The development service in a process of its own, with the app's
// settings pointed at it.
class DevService {
 public:
  DevService() {
    char folder[] = "/tmp/vesk-soak-XXXXXX";
    if (!::mkdtemp(folder)) return;
    folder_ = folder;
    const std::string settingsFile = folder_ + "/settings";
    std::string program = VESK_DEV_SERVICE;
    char* argv[] = {program.data(), const_cast<char*>("--settings-file"), const_cast<char*>(settingsFile.c_str()),
                    nullptr};
    // Its account of every login would drown the test's own output.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, program.c_str(), &quiet, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
    const auto deadline = Clock::now() + kWait * 3;
    while (pid_ > 0 && !std::filesystem::exists(settingsFile) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream lines(settingsFile);
    for (std::string line; std::getline(lines, line);) apply(line);
  }
  ~DevService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  bool ready() const { return applied_ >= 2; }

 private:
  void apply(const std::string& line) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) return;
    for (const settings::Setting& setting : settings::all()) {
      if (settings::environmentName(setting.name) != line.substr(0, equals)) continue;
      settings::override(setting.name, line.substr(equals + 1));
      ++applied_;
    }
  }

  std::string folder_;
  pid_t pid_ = -1;
  int applied_ = 0;
};

class ModuleSoakTest : public ::testing::Test {
 protected:
  // One service for the whole program: the handshake key is read once per process.
  static void SetUpTestSuite() { service = new DevService; }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(service->ready()) << "the development service did not start";
    settings::override("partner_app_id", kPartnerAppId);
    useTimeScale(kSoakTimeScale);
  }

  // Connects, waits for the promise, disconnects and waits until every
  // worker, start-up and transfer has ended.
  void cycle(const std::string& module, const jshost::Array& connectArgs) {
    const auto outcome = host.await(module, "connect", connectArgs, kWait);
    ASSERT_TRUE(outcome.resolved) << module << ": " << outcome.code << " " << outcome.message;
    host.call(module, "disconnect");
    ASSERT_TRUE(host.waitFor(nothingRunning, kWait)) << module << ": something is still running";
  }

  void soak(const std::string& module, const jshost::Array& connectArgs) {
    for (int i = 0; i < kWarmUpCycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle(module, connectArgs));
    const Footprint before = footprint();
    for (int i = 0; i < kCycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle(module, connectArgs)) << "cycle " << i;
    // Idle pool threads and abandoned lookups may take a moment to go.
    Footprint after;
    EXPECT_TRUE(host.waitFor([&] { return (after = footprint()).within(before); }, kWait))
        << module << ": descriptors " << before.descriptors << " -> " << after.descriptors << ", threads "
        << before.threads << " -> " << after.threads;
  }

  static inline DevService* service = nullptr;
  vesk::testing::BridgeHarness host;
};

TEST_F(ModuleSoakTest, ChatroomCyclesLeaveDescriptorsAndThreadsAsTheyWere) {
  soak("RoredeNimChatroom", {kAppKey, kAccount, kToken, "20240601"});
}

TEST_F(ModuleSoakTest, QChatCyclesLeaveDescriptorsAndThreadsAsTheyWere) {
  soak("RoredeNimQChat", {kAppKey, kAccount, kToken});
}

}  // namespace
}  // namespace vesk::im
