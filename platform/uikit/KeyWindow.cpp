/*
 * Picks a window by trying progressively weaker rules over the connected scenes, and finds the
 * controller at the end of a window's presentation chain. The helpers each apply one rule and
 * return null when it finds nothing, which lets keyWindow move on to the next.
 */
#include "KeyWindow.h"

#include "uikit/UIApplication.h"

namespace uikit {
namespace {

std::shared_ptr<UIWindow> firstKeyWindow(const std::vector<std::shared_ptr<UIWindowScene>>& scenes) {
  for (const auto& scene : scenes) {
    for (const auto& window : scene->windows) {
      if (window && window->isKeyWindow()) return window;
    }
  }
  return nullptr;
}

std::shared_ptr<UIWindow> firstWindowOfForegroundScene(const std::vector<std::shared_ptr<UIWindowScene>>& scenes) {
  for (const auto& scene : scenes) {
    if (scene->activationState != SceneActivationState::foregroundActive) continue;
    // The first active scene decides alone: if it has no windows the answer is null, and later
    // active scenes are not tried by this rule.
    return scene->windows.empty() ? nullptr : scene->windows.front();
  }
  return nullptr;
}

std::shared_ptr<UIWindow> firstWindow(const std::vector<std::shared_ptr<UIWindowScene>>& scenes) {
  for (const auto& scene : scenes) {
    if (!scene->windows.empty()) return scene->windows.front();
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<UIWindow> keyWindow(KeyWindowFallback fallback) {
  const auto& scenes = UIApplication::shared().connectedScenes();
  if (auto window = firstKeyWindow(scenes)) return window;
  // Without a fallback, no key window means null, even when other windows exist.
  if (fallback == KeyWindowFallback::none) return nullptr;
  if (auto window = firstWindowOfForegroundScene(scenes)) return window;
  return firstWindow(scenes);
}

std::shared_ptr<UIViewController> presentingViewController(const UIWindow& window) {
  auto controller = window.rootViewController();
  while (controller && controller->presentedViewController()) controller = controller->presentedViewController();
  return controller;
}

}  // namespace uikit
