// Stand-in for UIKit's UIApplicationMain: creates the application delegate
// by its runtime class name, finishes launching and runs the main loop
// until the host ends it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include "uikit/UIApplicationDelegate.h"

namespace uikit {

// Runs on the main thread and answers the status given to
// endApplicationMain. `principalClassName` null or "UIApplication" picks the
// default application class; an unknown class name aborts, as UIKit does.
// `launchOptions` stands for what the system would pass: none unless given.
int UIApplicationMain(int argc, char* argv[], const char* principalClassName, const char* delegateClassName,
                      std::optional<LaunchOptions> launchOptions = std::nullopt);

// Makes a running UIApplicationMain return `status` once the main-queue work
// already queued has run; main thread only. Without a running
// UIApplicationMain it only records the status.
void endApplicationMain(int status);
std::optional<int> endedApplicationMainStatus();

// The runtime's class registry for delegate classes.
using DelegateFactory = std::function<std::shared_ptr<UIApplicationDelegate>()>;
void registerDelegateClass(std::string name, std::type_index type, DelegateFactory factory);
// The registered name of a class; null when it is not registered.
const char* delegateClassName(std::type_index type);

template <class T>
const char* runtimeClassName() {
  return delegateClassName(typeid(T));
}

// Registers T under `name` when the program image loads:
//   const uikit::DelegateClass<AppDelegate> registration{"AppDelegate"};
template <class T>
struct DelegateClass {
  explicit DelegateClass(const char* name) {
    registerDelegateClass(name, typeid(T), [] { return std::make_shared<T>(); });
  }
};

}  // namespace uikit
