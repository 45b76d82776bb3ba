/*
 * Checks how a setting gets its value: an override comes first, then the environment variable,
 * then the built-in default. Overrides and variables outlive a test, so the tests that set them
 * clear them again.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "VeskSettings.h"

namespace {

TEST(Settings, OverrideWinsOverEnvironmentWhichWinsOverDefault) {
  // Read before anything is set, so the last check can show that clearing both layers brings the
  // default back.
  const std::string builtIn = vesk::settings::value("nim_sdk_version");
  ::setenv("VESK_NIM_SDK_VERSION", "env", 1);
  EXPECT_EQ(vesk::settings::value("nim_sdk_version"), "env");
  vesk::settings::override("nim_sdk_version", "override");
  EXPECT_EQ(vesk::settings::value("nim_sdk_version"), "override");
  vesk::settings::clearOverride("nim_sdk_version");
  ::unsetenv("VESK_NIM_SDK_VERSION");
  EXPECT_EQ(vesk::settings::value("nim_sdk_version"), builtIn);
}

TEST(Settings, EnvironmentNamesArePrefixedUpperCase) {
  EXPECT_EQ(vesk::settings::environmentName("lbs_base_url"), "VESK_LBS_BASE_URL");
}

TEST(Settings, ThePermissionPromptAnswerIsGrantOrDenyAndNothingElse) {
  // Matching is exact: "Grant" with a capital counts as no answer, like an empty text.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"grant", true}, {"deny", false}, {"Grant", std::nullopt}, {"", std::nullopt}, {"yes", std::nullopt}};
  for (const auto& [text, granted] : cases) {
    vesk::settings::override("permission_prompt_answer", text);
    EXPECT_EQ(vesk::settings::permissionPromptsGranted(), granted) << text;
  }
  vesk::settings::clearOverride("permission_prompt_answer");
}

TEST(SettingsDeathTest, UnknownNameAborts) {
  EXPECT_DEATH(vesk::settings::value("no_such_setting"), "unknown setting");
}

}  // namespace
