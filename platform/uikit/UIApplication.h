// Stand-in for UIKit's application object: the one shared application, its
// delegate, its window scenes and the idle timer.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "uikit/UIWindow.h"

namespace uikit {

class UIApplication;

enum class SceneActivationState { unattached, foregroundActive, foregroundInactive, background };

class UIWindowScene {
 public:
  SceneActivationState activationState = SceneActivationState::foregroundActive;
  std::vector<std::shared_ptr<UIWindow>> windows;
};

class UIApplication {
 public:
  static UIApplication& shared();

  // Main thread only.
  std::vector<std::shared_ptr<UIWindowScene>>& connectedScenes() { return scenes_; }

  bool isIdleTimerDisabled() const { return idleTimerDisabled_.load(); }
  void setIdleTimerDisabled(bool disabled) { idleTimerDisabled_.store(disabled); }

 private:
  std::vector<std::shared_ptr<UIWindowScene>> scenes_;
  std::atomic<bool> idleTimerDisabled_{false};
};

}  // namespace uikit
