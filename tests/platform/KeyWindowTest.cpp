// The key-window rule over the application's scenes, with and without the
// fallbacks, and the presenting controller.
#include <gtest/gtest.h>

#include "uikit/KeyWindow.h"
#include "uikit/UIApplication.h"

namespace {

using uikit::KeyWindowFallback;
using uikit::SceneActivationState;
using uikit::UIWindow;
using uikit::UIWindowScene;

struct SceneSpec {
  SceneActivationState state;
  std::vector<const char*> windows;  // window names; a name ending in '*' is key
};

// The two expectations belong to keyWindow() with its default argument and with
// foregroundSceneThenAnyWindow. Null means that no window may be found.
struct Case {
  const char* name;
  std::vector<SceneSpec> scenes;
  const char* withoutFallback;  // expected window name, or null
  const char* withFallbacks;
};

constexpr auto kActive = SceneActivationState::foregroundActive;
constexpr auto kInactive = SceneActivationState::foregroundInactive;
constexpr auto kBackground = SceneActivationState::background;

// The search for a key window ignores activation: a* wins from an inactive scene because its scene
// comes first. The fallback looks only at the first active scene. If that one is empty it goes on
// to the first window of all, so the fourth case gives "a" and not "d" from the second active
// scene.
const Case kCases[] = {
    {"key window in a later scene", {{kActive, {"a"}}, {kBackground, {"b", "c*"}}}, "c*", "c*"},
    {"first key window wins", {{kInactive, {"a*"}}, {kActive, {"b*"}}}, "a*", "a*"},
    {"no key: first window of the first active scene",
     {{kBackground, {"a"}}, {kActive, {"b", "c"}}, {kActive, {"d"}}},
     nullptr,
     "b"},
    {"no key: the first active scene has no window, so the first of all",
     {{kBackground, {"a"}}, {kActive, {}}, {kActive, {"d"}}},
     nullptr,
     "a"},
    {"no key, no active scene: the first window of all", {{kInactive, {}}, {kBackground, {"b", "c"}}}, nullptr, "b"},
    {"no windows at all", {{kActive, {}}}, nullptr, nullptr},
    {"no scenes", {}, nullptr, nullptr},
};

class KeyWindow : public ::testing::Test {
 protected:
  // The application object is shared, so scenes left connected would be found by later tests.
  void TearDown() override { uikit::UIApplication::shared().connectedScenes().clear(); }

  // Connects the scenes and answers a lookup from window to name.
  std::map<const UIWindow*, std::string> connect(const std::vector<SceneSpec>& specs) {
    // The keys are plain pointers and own nothing. They are good only while the connected scenes
    // hold the windows, that is until the next connect or TearDown clears them.
    std::map<const UIWindow*, std::string> names;
    auto& scenes = uikit::UIApplication::shared().connectedScenes();
    scenes.clear();
    for (const SceneSpec& spec : specs) {
      auto scene = std::make_shared<UIWindowScene>();
      scene->activationState = spec.state;
      for (const char* name : spec.windows) {
        auto window = std::make_shared<UIWindow>(uikit::CGRect{});
        // Two windows can be key at once here: the case with a* and b* only works if making the
        // second key leaves the first as it is.
        if (std::string_view(name).ends_with('*')) window->makeKeyAndVisible();
        // The star stays part of the name, so expected names carry it too.
        names[window.get()] = name;
        scene->windows.push_back(window);
      }
      scenes.push_back(scene);
    }
    return names;
  }
};

TEST_F(KeyWindow, FollowsTheRuleWithAndWithoutFallbacks) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto names = connect(c.scenes);
    auto nameOf = [&](const std::shared_ptr<UIWindow>& window) -> std::string {
      // A window that connect didn't make would get an empty name from the map, which equals no
      // expected name and so fails the test.
      return window ? names[window.get()] : "(none)";
    };
    EXPECT_EQ(nameOf(uikit::keyWindow()), c.withoutFallback ? c.withoutFallback : "(none)");
    EXPECT_EQ(nameOf(uikit::keyWindow(KeyWindowFallback::foregroundSceneThenAnyWindow)),
              c.withFallbacks ? c.withFallbacks : "(none)");
  }
}

TEST_F(KeyWindow, PresentingControllerIsTheLastOfThePresentationChain) {
  UIWindow window(uikit::CGRect{});
  EXPECT_EQ(uikit::presentingViewController(window), nullptr);
  auto root = std::make_shared<uikit::UIViewController>();
  window.setRootViewController(root);
  EXPECT_EQ(uikit::presentingViewController(window), root);
  auto sheet = std::make_shared<uikit::UIViewController>();
  auto alert = std::make_shared<uikit::UIViewController>();
  root->present(sheet);
  // The chain is now root, sheet, alert. The lookup must follow it to the end, as stopping after
  // one step would give the sheet.
  sheet->present(alert);
  EXPECT_EQ(uikit::presentingViewController(window), alert);
}

}  // namespace
