#include "VeskSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Settings, OverrideWinsOverEnvironmentWhichWinsOverDefault) {
  EXPECT_EQ(vesk::settings::value("nim_sdk_version"), "92110");
  ::setenv("VESK_NIM_SDK_VERSION", "1", 1);
  EXPECT_EQ(vesk::settings::value("nim_sdk_version"), "1");
  vesk::settings::override("nim_sdk_version", "2");
  EXPECT_EQ(vesk::settings::value("nim_sdk_version"), "2");
  vesk::settings::clearOverride("nim_sdk_version");
  ::unsetenv("VESK_NIM_SDK_VERSION");
  EXPECT_EQ(vesk::settings::value("nim_sdk_version"), "92110");
}

TEST(Settings, EnvironmentNamesArePrefixedUpperCase) {
  EXPECT_EQ(vesk::settings::environmentName("lbs_base_url"), "VESK_LBS_BASE_URL");
}

TEST(Settings, PartnerAppIdHasFifteenCharacters) {
  EXPECT_EQ(vesk::settings::value("partner_app_id").size(), 15u);
}

TEST(SettingsDeathTest, UnknownNameAborts) {
  EXPECT_DEATH(vesk::settings::value("no_such_setting"), "unknown setting");
}

}  // namespace
