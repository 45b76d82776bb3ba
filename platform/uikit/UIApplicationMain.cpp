/*
 * Runs an application from launch to exit and keeps the registry that turns delegate class names
 * into objects. Registration has to come before UIApplicationMain, which looks the delegate up by
 * name, connects a scene, finishes launching and then blocks in the main loop. The end status
 * travels through atomics, so it can still be read after the loop has returned.
 */
#include "UIApplicationMain.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/ProcessInfo.h"
#include "uikit/UIApplication.h"
#include "uikit/UIKitStandIn.h"

namespace uikit {
namespace {

struct DelegateClassEntry {
  std::string name;
  std::type_index type;
  DelegateFactory factory;
};

struct ClassRegistry {
  std::mutex mutex;
  std::vector<DelegateClassEntry> entries;
};

// Filled by static constructors of other files, so it is made on first use.
ClassRegistry& classRegistry() {
  static auto* registry = new ClassRegistry();
  return *registry;
}

std::atomic<bool> gRunning{false};
std::atomic<bool> gEnded{false};
std::atomic<int> gEndStatus{0};

[[noreturn]] void fail(const char* what, const char* name) {
  std::fprintf(stderr, "UIApplicationMain: %s %s\n", what, name ? name : "(null)");
  std::abort();
}

std::shared_ptr<UIApplicationDelegate> makeDelegate(const char* className) {
  if (className) {
    std::lock_guard lock(classRegistry().mutex);
    for (const DelegateClassEntry& entry : classRegistry().entries) {
      // The factory runs with the registry mutex held, and that mutex is not recursive, so a
      // delegate's constructor must not register a class or ask for a registered name.
      if (entry.name == className) return entry.factory();
    }
  }
  // Reached for a null name as well as for an unknown one.
  fail("no application delegate class named", className);
}

// The application delegate lives as long as the process.
void keepForProcessLifetime(std::shared_ptr<UIApplicationDelegate> delegate) {
  static auto* kept = new std::vector<std::shared_ptr<UIApplicationDelegate>>();
  kept->push_back(std::move(delegate));
}

void connectDefaultScene(UIApplication& application) {
  // Scenes connected before launch are kept; the default one is added only when there are none, so
  // launch code finds at least one.
  if (application.connectedScenes().empty()) application.connectedScenes().push_back(std::make_shared<UIWindowScene>());
}

}  // namespace

int UIApplicationMain(int argc, char* argv[], const char* principalClassName, const char* delegateClassName,
                      std::optional<LaunchOptions> launchOptions) {
  if (principalClassName && std::string_view(principalClassName) != "UIApplication") {
    fail("no application class named", principalClassName);
  }
  foundation::ProcessInfo::processInfo().setArguments(std::vector<std::string>(argv, argv + argc));
  auto delegate = makeDelegate(delegateClassName);
  keepForProcessLifetime(delegate);
  UIApplication& application = UIApplication::shared();
  connectDefaultScene(application);
  // Set before launching finishes, so that a delegate ending the application from
  // didFinishLaunching already reaches stopMain.
  gRunning = true;
  // The delegate's answer is ignored: returning false does not stop the launch.
  delegate->didFinishLaunching(application, launchOptions);
  dispatch::runMain();
  gRunning = false;
  return gEndStatus.load();
}

void endApplicationMain(int status) {
  // The status is stored before the flag, so a reader that sees gEnded set also sees the status
  // belonging to it.
  gEndStatus = status;
  gEnded = true;
  if (gRunning) dispatch::stopMain();
}

std::optional<int> endedApplicationMainStatus() {
  if (!gEnded) return std::nullopt;
  return gEndStatus.load();
}

void standin::resetApplicationMain() {
  gEnded = false;
  gEndStatus = 0;
}

void registerDelegateClass(std::string name, std::type_index type, DelegateFactory factory) {
  std::lock_guard lock(classRegistry().mutex);
  classRegistry().entries.push_back({std::move(name), type, std::move(factory)});
}

const char* delegateClassName(std::type_index type) {
  std::lock_guard lock(classRegistry().mutex);
  // The first match wins when a type was registered under several names.
  for (const DelegateClassEntry& entry : classRegistry().entries) {
    if (entry.type == type) return entry.name.c_str();
  }
  return nullptr;
}

}  // namespace uikit
