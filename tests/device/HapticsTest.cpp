// "VeskHaptics": the style and kind tables, and one generator per call.
#include <gtest/gtest.h>

#include "DeviceFixture.h"

namespace {

using uikit::standin::feedbackFires;
using vesk::testing::DeviceTest;

// Sends haptic calls over the bridge and inspects the record of generators that fired. The table
// test clears this record before each row, so a row sees its own entry alone; the order test makes
// its calls back to back and settles once, so the entries show how queued calls behave.
class HapticsTest : public DeviceTest {};

TEST_F(HapticsTest, TextsMapAfterTrimmingAndLowerCasing) {
  struct Case {
    const char* method;
    const char* text;
    const char* kind;
    const char* style;
  };
  // The text " Heavy \n" is trimmed and lower-cased to "heavy". A text outside the table still
  // plays something: "strong" gives a light impact and "fail" gives the success notification.
  const Case cases[] = {
      {"impact", " Heavy \n", "impact", "heavy"},
      {"impact", "MEDIUM", "impact", "medium"},
      {"impact", "rigid", "impact", "rigid"},
      {"impact", "\tsoft", "impact", "soft"},
      {"impact", "LIGHT", "impact", "light"},
      {"impact", "", "impact", "light"},
      {"impact", "strong", "impact", "light"},
      {"notification", "Error", "notification", "error"},
      {"notification", " warning ", "notification", "warning"},
      {"notification", "fail", "notification", "success"},
      {"notification", "", "notification", "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " '" + c.text + "'");
    uikit::standin::resetFeedback();
    send("VeskHaptics", c.method, {c.text});
    auto fires = feedbackFires();
    // Stops the test when nothing fired, because the next lines index the first entry.
    ASSERT_EQ(fires.size(), 1u);
    EXPECT_EQ(fires[0].kind, c.kind);
    EXPECT_EQ(fires[0].style, c.style);
  }
}

TEST_F(HapticsTest, QuickCallsEachPlayAGeneratorOfTheirOwnOnTheMainThreadInOrder) {
  host_.call("VeskHaptics", "impact", {"heavy"});
  host_.call("VeskHaptics", "selection");
  host_.call("VeskHaptics", "notification", {"warning"});
  // Waiting only here leaves all three calls outstanding together.
  host_.settle();

  auto fires = feedbackFires();
  ASSERT_EQ(fires.size(), 3u);
  EXPECT_EQ(fires[0].kind, "impact");
  EXPECT_EQ(fires[1].kind, "selection");
  EXPECT_EQ(fires[1].style, "");
  EXPECT_EQ(fires[2].kind, "notification");
  // Strictly rising numbers show both that no generator was reused and that the call order was
  // kept.
  EXPECT_LT(fires[0].number, fires[1].number);
  EXPECT_LT(fires[1].number, fires[2].number);
  for (const auto& fire : fires) {
    EXPECT_TRUE(fire.prepared) << fire.kind;
    EXPECT_TRUE(fire.onMainThread) << fire.kind;
  }
  // Checked after settling: a generator may live only as long as its own call needs it.
  EXPECT_EQ(uikit::standin::liveFeedbackGenerators(), 0u);
}

}  // namespace
