// The key-window rule: which window presents sheets and takes overlays.
#pragma once

#include <memory>

#include "uikit/UIWindow.h"

namespace uikit {

enum class KeyWindowFallback {
  none,
  // Else the first window of the first foreground-active scene, when that
  // scene has one; else the first window of all scenes' windows together.
  foregroundSceneThenAnyWindow,
};

// The first key window among the windows of the connected scenes, in the
// order the application lists them; main thread only.
std::shared_ptr<UIWindow> keyWindow(KeyWindowFallback fallback = KeyWindowFallback::none);

// The window's root view controller followed through its presented
// controllers to the last one; null when the window has no root.
std::shared_ptr<UIViewController> presentingViewController(const UIWindow& window);

}  // namespace uikit
