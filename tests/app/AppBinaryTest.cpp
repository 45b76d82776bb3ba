// The app itself, run as a child process on bundles of the test's own and on
// its default bundle: exit status, console output, uncaught errors,
// termination signals, the demo runner. Also: the README lists every setting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "VeskSettings.h"

namespace {

using std::chrono::steady_clock;

struct Finished {
  bool exited = false;
  int status = -1;  // exit status when exited
  std::string out;
  std::string err;
};

// The app with its standard output and error on pipes.
class AppProcess {
 public:
  // `environment` is added to the test's own, as "NAME=value".
  explicit AppProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
    // Index 0 of each pair is the read end kept by the test, index 1 the write end for the app.
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    // These pointers borrow from the argument and environment strings, which outlive the execve
    // call. Both arrays are built before the fork, so the child has nothing to allocate.
    std::vector<char*> argv{const_cast<char*>(VESK_APP_PATH)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** variable = environ; *variable; ++variable) envp.push_back(*variable);
    for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      // The duplicates on standard output and error remain. Closing the rest leaves those two as
      // the child's only write ends, so its exit ends the streams.
      for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      execve(VESK_APP_PATH, argv.data(), envp.data());
      // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
      // from the test process; 127 is the shell's status for a command that cannot be run.
      _exit(127);
    }
    // While the test held a write end open, its reads would never see the end of the output and
    // finish would run into its time-out.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }

  ~AppProcess() {
    // Covers a test that leaves early, such as on a failed ASSERT. The check for a positive pid
    // matters because kill with -1, the value after a failed fork, addresses every process it may
    // signal.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {outFd_, errFd_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Reads until standard output holds `text`; false on a time-out or when
  // the output ended first.
  bool waitForOutput(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto deadline = steady_clock::now() + timeout;
    // Searches everything read so far, so text split over two reads is found, and text that
    // arrived earlier returns true at once.
    while (finished_.out.find(text) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // Only valid before finish: once the process is reaped, the system may give its number to
  // another one.
  void signal(int number) { kill(pid_, number); }

  // Reads both outputs to their end and reaps the process.
  Finished finish(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = steady_clock::now() + timeout;
    // Both pipes are drained together. Reading one to its end first could leave the app blocked on
    // the other when that pipe is full.
    while (readSome(deadline)) {
    }
    // A descriptor still open here means the deadline passed first. The kill keeps the waitpid
    // below from blocking on an app that goes on running.
    if (outFd_ >= 0 || errFd_ >= 0) {
      ADD_FAILURE() << "the app did not end in time; output so far:\n" << finished_.out << finished_.err;
      kill(pid_, SIGKILL);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    // Tells the destructor not to signal or wait for this pid again.
    reaped_ = true;
    finished_.exited = WIFEXITED(status);
    // An app ended by a signal has no exit status and keeps -1, so it cannot pass for one that
    // exited with 0.
    finished_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished_;
  }

 private:
  // Reads what is there; false once both outputs ended or the deadline passed.
  bool readSome(steady_clock::time_point deadline) {
    // Rebuilt on each call, so an output that has ended is no longer polled.
    std::vector<pollfd> fds;
    for (int fd : {outFd_, errFd_}) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    if (fds.empty() || left <= 0) return false;
    // No event means either the time ran out or a signal interrupted poll. With time left it
    // returns true and the caller's loop tries again.
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) return steady_clock::now() < deadline;
    for (const pollfd& ready : fds) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
      // the read then returns 0.
      if (ready.revents == 0) continue;
      char buffer[4096];
      ssize_t count = read(ready.fd, buffer, sizeof buffer);
      // A reference to the member, so that setting it to -1 below marks this output as ended for
      // later calls and for the destructor.
      int& fd = ready.fd == outFd_ ? outFd_ : errFd_;
      std::string& text = ready.fd == outFd_ ? finished_.out : finished_.err;
      // Zero is the end of the output; a read error is treated the same way.
      if (count > 0) {
        text.append(buffer, static_cast<size_t>(count));
      } else {
        close(fd);
        fd = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool reaped_ = false;
  Finished finished_;
};

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// What a command prints on standard output.
std::string outputOf(const std::string& command) {
  // Stays empty when the command cannot be started; its exit status is not looked at.
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

Finished runBundle(const std::string& source, std::vector<std::string> arguments = {},
                   const std::vector<std::string>& environment = {}) {
  // Declared before the process so that the folder and its bundle outlive the app's run.
  vesk::testing::TempFolder folder;
  // Goes in front of the caller's arguments, which follow unchanged.
  arguments.insert(arguments.begin(), {"--bundle", folder.write("bundle.js", source)});
  AppProcess app(arguments, environment);
  return app.finish();
}

// The development service on 127.0.0.1, which the default bundle's steps
// talk to; its addresses are settings for the app and initial properties
// for the bundle.
class DevService {
 public:
  DevService() {
    std::string program = std::string(VESK_BUILD_DIR) + "/tools/dev-service/vesk-dev-service";
    // Without the program no settings are read, running() is false and the test skips itself.
    if (access(program.c_str(), X_OK) != 0) return;
    std::string settingsFile = (folder_.path() / "settings").string();
    pid_ = fork();
    if (pid_ == 0) {
      // Keeps the service's own output out of the test's.
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDERR_FILENO);
      dup2(quiet, STDOUT_FILENO);
      execl(program.c_str(), program.c_str(), "--settings-file", settingsFile.c_str(), nullptr);
      _exit(127);
    }
    auto deadline = steady_clock::now() + std::chrono::seconds(30);
    // Looks every 20 ms for up to 30 seconds. Once the settings file is readable, both files are
    // read straight away, so the service has to have written initial-props.json by then.
    while (access(settingsFile.c_str(), R_OK) != 0 && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the service has no other signal
    }
    std::istringstream lines(readFile(settingsFile));
    for (std::string line; std::getline(lines, line);) {
      // rfind from position 0 tests for a prefix. The lines are kept whole because they are passed
      // on as "NAME=value" environment entries.
      if (line.rfind("VESK_", 0) == 0) settings_.push_back(line);
    }
    initialProps_ = readFile((folder_.path() / "initial-props.json").string());
  }
  ~DevService() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waits for the end of the service, so that its folder, a member removed after this body, is
    // no longer in use.
    waitpid(pid_, nullptr, 0);
  }

  // Also false when the service started but wrote no settings before the deadline.
  bool running() const { return !settings_.empty(); }
  const std::vector<std::string>& settings() const { return settings_; }
  const std::string& initialProps() const { return initialProps_; }

 private:
  vesk::testing::TempFolder folder_;
  pid_t pid_ = -1;
  std::vector<std::string> settings_;
  std::string initialProps_;
};

TEST(AppBinary, RunsTheDefaultBundleToTheEndWithStatusZero) {
  DevService service;
  if (!service.running()) GTEST_SKIP() << "the development service is not built";
  // Each text stops before the port, which the test does not fix.
  for (const char* address : {"\"httpUrl\":\"http://127.0.0.1:", "\"httpsUrl\":\"https://127.0.0.1:"}) {
    EXPECT_NE(service.initialProps().find(address), std::string::npos) << service.initialProps();
  }
  // The vault's key goes into this container, never into one that outlives the run.
  vesk::testing::TempFolder container;
  std::vector<std::string> environment = service.settings();
  environment.push_back("VESK_CONTAINER_ROOT=" + container.path().string());
  Finished run = AppProcess({"--initial-props", service.initialProps()}, environment).finish();
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[demo] main runs in root view 1\n"), std::string::npos) << run.out;
  // The number of steps is left open, so adding a demo step does not break this check; a failed
  // one does.
  EXPECT_NE(run.out.find(" steps, 0 failed\n"), std::string::npos) << run.out;

  // The moved reminder and the event stay in the container's stores.
  std::string stores = outputOf(std::string(VESK_DEVICE_STORES_PATH) + " " + container.path().string());
  EXPECT_NE(stores.find("pending notifications: 1\n  vesk_reminder_demo-show: title \"Live show\", body \"The "
                        "show starts now\""),
            std::string::npos)
      << stores;
  EXPECT_NE(stores.find("events: 1\n  \"Live show\" from "), std::string::npos) << stores;
}

TEST(AppBinary, TheBundleOptionWinsAndTheBundleChoosesTheExitStatus) {
  // The outputs are compared whole, which proves three things at once: log goes to standard
  // output, warn and error go to standard error, and nothing after exit runs.
  Finished run = runBundle(R"js(
    console.log('hello', 1, { a: [2] }, null, undefined, new Error('shown'));
    console.warn('careful');
    console.error('bad');
    HostApplication.exit(3);
    console.log('never');
  )js");
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "hello 1 {\"a\":[2]} null undefined Error: shown\n");
  EXPECT_EQ(run.err, "careful\nbad\n");
}

// The process can end only with 0 to 255; any other status would be cut to
// its low byte (256 to success), so it ends the app with 1 and a line.
TEST(AppBinary, ExitTakesIntegersFrom0To255AndEndsWithOneOtherwise) {
  struct Case {
    const char* status;
    int exitStatus;
    const char* shown;  // in the line on standard error; null when none
  };
  // The type counts as well as the value: the number 7 is accepted, the string '7' is refused and
  // shown in double quotes. The empty status makes the call HostApplication.exit(), hence
  // "undefined".
  const Case cases[] = {
      {"0", 0, nullptr}, {"7", 7, nullptr}, {"255", 255, nullptr}, {"256", 1, "256"},   {"-1", 1, "-1"},
      {"2.9", 1, "2.9"}, {"NaN", 1, "NaN"}, {"'7'", 1, "\"7\""},   {"true", 1, "true"}, {"", 1, "undefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Finished run = runBundle(std::string("HostApplication.exit(") + c.status + ");");
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.exitStatus);
    if (c.shown) {
      EXPECT_EQ(run.err, std::string("HostApplication.exit: the status ") + c.shown +
                             " is not an integer from 0 to 255; the app ends with status 1\n");
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
}

TEST(AppBinary, UnhandledRejectionsArePrintedOnceTheMicrotasksDrainedAndTheAppGoesOn) {
  // Three rejections stay unhandled: the Error, 'plain', whose then passes the rejection on to a
  // new promise that nobody catches, and startPreview, called with no engine created. The other
  // two get a handler before the microtasks have drained. The exit waits 50 ms so that the reports
  // come first.
  Finished run = runBundle(R"js(
    Promise.reject(new Error('lost'));
    Promise.reject('plain').then(function () {});
    var late = Promise.reject('handled in a microtask');
    Promise.resolve().then(function () { late.catch(function () {}); });
    Promise.reject('handled').catch(function () {});
    NativeModules.TalvixRtc.startPreview(true);
    setTimeout(function () { HostApplication.exit(5); }, 50);
  )js");
  EXPECT_EQ(run.status, 5);
  // Position 0 requires this report to be the very first output, with a stack trace on the next
  // line.
  EXPECT_EQ(run.err.find("Possible unhandled promise rejection: Error: lost\n    at "), 0u) << run.err;
  EXPECT_NE(run.err.find("\nPossible unhandled promise rejection: plain\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\nPossible unhandled promise rejection: Error: 音视频引擎未初始化\n"), std::string::npos)
      << run.err;
  // Rules out both handled rejections, as 'handled in a microtask' begins with the same word.
  EXPECT_EQ(run.err.find("rejection: handled"), std::string::npos) << run.err;
  size_t lines = 0;
  // Counts every report, so a duplicate or an unexpected fourth one fails the test.
  for (size_t at = run.err.find("Possible"); at != std::string::npos; at = run.err.find("Possible", at + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << run.err;
}

// The app answers the capture-access prompts as its setting says.
TEST(AppBinary, RequestPermissionsResolvesWithTheAnswerOfTheSetting) {
  constexpr const char* kAsking = R"js(
    NativeModules.TalvixRtc.requestPermissions().then(function (answer) {
      console.log(JSON.stringify(answer));
      HostApplication.exit(0);
    });
  )js";
  struct Case {
    std::vector<std::string> environment;
    const char* answer;
  };
  // With no setting the answer equals "grant". "deny" refuses camera and microphone and turns the
  // overall answer false, while Bluetooth stays granted.
  const Case cases[] = {
      {{}, R"({"bluetoothGranted":true,"cameraGranted":true,"granted":true,"message":"","micGranted":true})"},
      {{"VESK_PERMISSION_PROMPT_ANSWER=grant"},
       R"({"bluetoothGranted":true,"cameraGranted":true,"granted":true,"message":"","micGranted":true})"},
      {{"VESK_PERMISSION_PROMPT_ANSWER=deny"},
       R"({"bluetoothGranted":true,"cameraGranted":false,"granted":false,)"
       R"("message":"请在系统设置中授予相机和麦克风权限后再进入云握手","micGranted":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.empty() ? "default" : c.environment[0]);
    Finished run = runBundle(kAsking, {}, c.environment);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(c.answer) + "\n");
  }
  // Any other value is refused at the start: status 1 and one exact line, instead of a silent
  // default.
  Finished unknown = runBundle(kAsking, {}, {"VESK_PERMISSION_PROMPT_ANSWER=maybe"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "permission_prompt_answer must be grant or deny\n");
}

// The photo library's prompt gets the same answer: a refusal keeps snapshots out.
TEST(AppBinary, ThePhotoLibraryPromptAnswersAsTheSettingSays) {
  // Both outcomes exit with 0, so a refusal counts as a normal result and the printed word tells
  // the two apart.
  constexpr const char* kSaving = R"js(
    NativeModules.VideoSnapshot.captureViewBitmap(0, 'prompt', true).then(function () {
      console.log('added');
      HostApplication.exit(0);
    }, function (error) {
      console.log(error.code);
      HostApplication.exit(0);
    });
  )js";
  for (auto [answer, printed] : {std::pair{"grant", "added"}, std::pair{"deny", "E_PERMISSION"}}) {
    SCOPED_TRACE(answer);
    // A new container for each answer keeps what the first run stored away from the second.
    vesk::testing::TempFolder container;
    Finished run = runBundle(
        kSaving, {},
        {std::string("VESK_PERMISSION_PROMPT_ANSWER=") + answer, "VESK_CONTAINER_ROOT=" + container.path().string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(printed) + "\n") << run.err;
  }
}

TEST(AppBinary, UncaughtErrorsArePrintedAndTheAppGoesOn) {
  // Status 4 can come only from the second timer, so it proves that the app still ran timers after
  // the first one threw.
  Finished run = runBundle(R"js(
    setTimeout(function () { throw new Error('boom'); }, 0);
    setTimeout(function () { HostApplication.exit(4); }, 20);
  )js");
  EXPECT_EQ(run.status, 4);
  EXPECT_NE(run.err.find("Uncaught Error: boom\n    at "), std::string::npos) << run.err;
}

TEST(AppBinary, TerminationSignalsEndTheAppWithZero) {
  for (int number : {SIGTERM, SIGINT}) {
    vesk::testing::TempFolder folder;
    // The ten-minute timer keeps the app busy far beyond the 60 seconds finish allows, so a normal
    // end within that time has to come from the signal.
    AppProcess app(
        {"--bundle", folder.write("bundle.js", "console.log('ready'); setTimeout(function () {}, 600000);")});
    // The signal goes out only after the script has run, not in the middle of start-up.
    ASSERT_TRUE(app.waitForOutput("ready\n"));
    app.signal(number);
    Finished run = app.finish();
    // False if the signal itself killed the app, so the app has to catch it and exit on its own.
    EXPECT_TRUE(run.exited) << "signal " << number;
    EXPECT_EQ(run.status, 0) << "signal " << number;
  }
}

TEST(AppBinary, BundlesThatCannotBeLoadedEndWithOne) {
  Finished missing = AppProcess({"--bundle", "/nonexistent/bundle.js"}).finish();
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot read the script bundle /nonexistent/bundle.js"), std::string::npos);
  Finished broken = runBundle("var = ;");
  EXPECT_EQ(broken.status, 1);
  // The message must open the error output, so nothing may be printed before it.
  EXPECT_EQ(broken.err.rfind("Uncaught SyntaxError", 0), 0u) << broken.err;
  vesk::testing::TempFolder folder;
  Finished aFolder = AppProcess({"--bundle", folder.path().string()}).finish();
  EXPECT_TRUE(aFolder.exited);
  EXPECT_EQ(aFolder.status, 1);
  EXPECT_EQ(aFolder.err, "cannot read the script bundle " + folder.path().string() + "\n");
}

TEST(AppBinary, TheDemoRunnerReportsEveryStepAndFailsTheAppWhenOneFails) {
  std::string js = VESK_APP_JS_DIR;
  // The order of the pieces counts: the runner provides Demo, the steps register, and main comes
  // last. The modules file adds the first step, so the five below are numbers 2 to 6. Three of
  // them fail: one reports an error, one throws and one never calls done within its 50 ms.
  Finished run = runBundle(readFile(js + "/00-runner.js") + readFile(js + "/10-modules.js") + R"js(
    Demo.step('passes', function (done) { setTimeout(done, 0); });
    Demo.step('fails', function (done) { done(new Error('nope')); });
    Demo.step('throws', function () { throw new Error('thrown'); });
    Demo.step('hangs', function () {}, { timeoutMs: 50 });
    Demo.step('still runs', function (done) { done(); });
  )js" + readFile(js + "/99-main.js"));
  EXPECT_EQ(run.status, 1);
  // The module list names every visible module with its methods, one per line.
  EXPECT_NE(run.out.find("[demo 1/6] registered native modules: ok\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n  TalvixRtc: requestPermissions, createEngine, "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n  TalvixVideoView: (no methods)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[demo 2/6] passes: ok\n"), std::string::npos) << run.out;
  // Failures are looked for on standard error, passed steps and the summary on standard output.
  EXPECT_NE(run.err.find("[demo 3/6] fails: FAILED: nope\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("[demo 4/6] throws: FAILED: thrown\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("[demo 5/6] hangs: FAILED: timed out after 50 ms\n"), std::string::npos) << run.err;
  // Shows that a step that failed or hung does not stop the ones after it.
  EXPECT_NE(run.out.find("[demo 6/6] still runs: ok\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[demo] 6 steps, 3 failed\n"), std::string::npos) << run.out;
}

TEST(AppBinary, TheInitialPropsReachTheDemoStepsBesideTheRootTag) {
  std::string js = VESK_APP_JS_DIR;
  // The modules file is left out, so this is the only step and its line holds the whole of
  // Demo.props.
  const std::string bundle = readFile(js + "/00-runner.js") + R"js(
    Demo.step('props', function (done) { console.log(JSON.stringify(Demo.props)); done(); });
  )js" + readFile(js + "/99-main.js");
  Finished run =
      runBundle(bundle, {"--initial-props", R"({"devService": {"httpUrl": "http://127.0.0.1:9"}, "rootTag": 7})"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The host's root tag wins over one among the props.
  EXPECT_NE(run.out.find("\n{\"devService\":{\"httpUrl\":\"http://127.0.0.1:9\"},\"rootTag\":1}\n"), std::string::npos)
      << run.out;

  // An array, a cut-off object and a string: two are valid JSON of the wrong kind, one does not
  // parse, and all get the same message.
  for (const char* wrong : {"[1]", "{\"open\":", "\"text\""}) {
    Finished refused = runBundle(bundle, {"--initial-props", wrong});
    EXPECT_EQ(refused.status, 1) << wrong;
    EXPECT_NE(refused.err.find("--initial-props must be a JSON object"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("[demo"), std::string::npos) << "nothing runs: " << refused.out;
  }
}

TEST(Readme, ListsEverySettingWithItsEnvironmentVariable) {
  // A README that cannot be read gives an empty text, which then lacks every setting, so the test
  // fails instead of passing unnoticed.
  std::string readme = readFile(VESK_README_PATH);
  for (const auto& setting : vesk::settings::all()) {
    EXPECT_NE(readme.find(vesk::settings::environmentName(setting.name)), std::string::npos) << setting.name;
  }
}

}  // namespace
