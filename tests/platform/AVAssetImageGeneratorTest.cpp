// The image generator and the player's video output over libavcodec.
#include <gtest/gtest.h>

#include "MediaTestSupport.h"
#include "avfoundation/AVAssetImageGenerator.h"
#include "avfoundation/AVFoundationStandIn.h"
#include "avfoundation/AVPlayerItemVideoOutput.h"

namespace {

using avfoundation::AVAssetImageGenerator;
using avfoundation::AVURLAsset;
using avfoundation::CMTime;
using vesk::testing::fixtureURL;

enum class Colour { red, lime, blue, white, other };

// The two thresholds leave a wide gap, so lossy video coding can shift a channel without changing
// the answer. A channel from 60 to 200 counts as neither high nor low: (255, 128, 0) is other, and
// so is black.
Colour colourOf(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto high = [](std::uint8_t v) { return v > 200; };
  auto low = [](std::uint8_t v) { return v < 60; };
  if (high(r) && low(g) && low(b)) return Colour::red;
  if (low(r) && high(g) && low(b)) return Colour::lime;
  if (low(r) && low(g) && high(b)) return Colour::blue;
  if (high(r) && high(g) && high(b)) return Colour::white;
  return Colour::other;
}

// Zero tolerance asks for the very frame shown at the time, so the decoder has to run on from the
// keyframe before it. Infinite tolerance lets the generator stop at that keyframe, which has a
// different colour.
TEST(AVAssetImageGenerator, ToleranceDecidesBetweenTheShownFrameAndTheKeyframe) {
  AVAssetImageGenerator generator(AVURLAsset::make(fixtureURL("colours.mp4")));
  struct Case {
    double at;
    CMTime tolerance;
    Colour colour;
  };
  // At 3.5 with a tolerance of 0.5 the accepted window starts at 3.0. The keyframe lies 1.5
  // seconds back, so only decoding forward gives white. The last case returns to 0, so the one
  // generator must also go backwards.
  const Case cases[] = {
      {1.5, CMTime::zero(), Colour::lime},
      {1.5, CMTime::positiveInfinity(), Colour::red},  // the keyframe at 0
      {2.5, CMTime::zero(), Colour::blue},
      {3.5, CMTime::makeWithSeconds(0.5, 600), Colour::white},  // keyframe at 2 is too far
      {0, CMTime::zero(), Colour::red},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    generator.requestedTimeToleranceBefore = c.tolerance;
    generator.requestedTimeToleranceAfter = c.tolerance;
    auto image = generator.copyCGImage(CMTime::makeWithSeconds(c.at, 600));
    ASSERT_TRUE(image.ok()) << image.error().description;
    // Images hold four bytes per pixel in the order red, green, blue, alpha, unlike the video
    // output's buffers further down. The point lies in the middle of the 160 pixel wide picture,
    // away from edges.
    const std::uint8_t* p = image.value()->pixel(80, 60);
    EXPECT_EQ(colourOf(p[0], p[1], p[2]), c.colour);
    EXPECT_EQ(p[3], 255);
  }
}

// Every failure comes back as a result without a value, whether the time is past the end of the 4
// second clip, the file has no picture, or there is no file.
TEST(AVAssetImageGenerator, Failures) {
  AVAssetImageGenerator pastTheEnd(AVURLAsset::make(fixtureURL("colours.mp4")));
  EXPECT_FALSE(pastTheEnd.copyCGImage(CMTime::makeWithSeconds(9, 600)).ok());
  AVAssetImageGenerator audioOnly(AVURLAsset::make(fixtureURL("tone.aac")));
  EXPECT_FALSE(audioOnly.copyCGImage(CMTime::zero()).ok());
  AVAssetImageGenerator missing(AVURLAsset::make(fixtureURL("missing.mp4")));
  EXPECT_FALSE(missing.copyCGImage(CMTime::zero()).ok());
  // Refused before decoding, which would take hundreds of megabytes.
  AVAssetImageGenerator huge(AVURLAsset::make(fixtureURL("huge.mp4")));
  // The text is checked as well, because an unrelated failure, such as a fixture that cannot be
  // opened, would also give a result that is not ok.
  auto hugeImage = huge.copyCGImage(CMTime::zero());
  ASSERT_FALSE(hugeImage.ok());
  EXPECT_NE(hugeImage.error().description.find("too large"), std::string::npos) << hugeImage.error().description;
}

TEST(AVAssetImageGenerator, TurnsAndFitsAPortraitRecording) {
  auto asset = AVURLAsset::make(fixtureURL("rot90.mp4"));
  AVAssetImageGenerator generator(asset);
  generator.appliesPreferredTrackTransform = true;
  // The limit applies to the picture after the turn: 1080 x 1920 scaled by 480 / 1920 = 0.25 gives
  // 270 x 480.
  generator.maximumSize = {480, 480};
  auto fitted = generator.copyCGImage(CMTime::zero());
  ASSERT_TRUE(fitted.ok()) << fitted.error().description;
  EXPECT_EQ(fitted.value()->width, 270);
  EXPECT_EQ(fitted.value()->height, 480);

  // The turn is clockwise: the shown top-left corner is the stored bottom-left.
  generator.maximumSize = {};
  // An empty maximum size means no limit, so the picture keeps its full size and can be compared
  // pixel by pixel with the stored one.
  auto turned = generator.copyCGImage(CMTime::zero());
  generator.appliesPreferredTrackTransform = false;
  auto stored = generator.copyCGImage(CMTime::zero());
  ASSERT_TRUE(turned.ok() && stored.ok());
  ASSERT_EQ(turned.value()->width, 1080);
  for (auto [x, y] : {std::pair{10, 10}, std::pair{1070, 30}, std::pair{500, 1900}}) {
    const std::uint8_t* shown = turned.value()->pixel(x, y);
    // Shown (10, 10) comes from stored (10, 1069), and shown (1070, 30) from stored (30, 9). A
    // turn the other way or a mirrored picture would read from another corner.
    const std::uint8_t* source = stored.value()->pixel(y, 1079 - x);
    for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(shown[channel], source[channel], 2);
  }
}

// The order of calls is the point here: an item that is not ready gives neither a frame nor a
// duration, and once it is ready a fresh output still gives one empty copy first.
TEST(AVPlayerItemVideoOutput, FrameOfTheItemTimeAfterAFreshOutputsEmptyCopy) {
  auto item = avfoundation::AVPlayerItem::make(AVURLAsset::make(fixtureURL("colours.mp4")));
  auto output = avfoundation::AVPlayerItemVideoOutput::make();
  item->addOutput(output);
  CMTime at = CMTime::makeWithSeconds(1.5, 600);
  EXPECT_FALSE(output->copyPixelBuffer(at));  // not ready yet
  EXPECT_TRUE(item->duration().isIndefinite);
  avfoundation::standin::setItemStatus(item, avfoundation::AVPlayerItemStatus::readyToPlay);
  avfoundation::standin::setItemCurrentTime(item, at);
  EXPECT_NEAR(item->duration().seconds(), 4.0, 0.05);
  EXPECT_FALSE(output->copyPixelBuffer(CMTime::invalid()));
  // Neither the copy before the item was ready nor the one at an invalid time used up the empty
  // copy, or this call would already return a frame.
  EXPECT_FALSE(output->copyPixelBuffer(at));  // the first copy of a fresh output
  CMTime hostItemTime = output->itemTime(avfoundation::CACurrentMediaTime());
  ASSERT_TRUE(hostItemTime.isNumeric());
  auto buffer = output->copyPixelBuffer(hostItemTime);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->width, 160);
  // Rows are padded beyond 160 * 4 = 640 bytes, so a reader must step by bytesPerRow and not by
  // the width.
  EXPECT_GT(buffer->bytesPerRow, 160u * 4);
  // This is the last pixel of the last row, which a wrong stride would miss. Bytes are in the
  // order blue, green, red, so red is p[2].
  const std::uint8_t* p = buffer->row(119) + 159 * 4;
  EXPECT_EQ(colourOf(p[2], p[1], p[0]), Colour::lime);

  avfoundation::standin::overrideItemDuration(item, CMTime::indefinite());
  EXPECT_TRUE(item->duration().isIndefinite);
  // This setting outlives the test and is put back to 1 at the end. The check in between is an
  // EXPECT, which does not leave the test early, so the reset still runs.
  avfoundation::standin::setVideoOutputEmptyFirstCopies(0);
  auto eager = avfoundation::AVPlayerItemVideoOutput::make();
  item->addOutput(eager);
  EXPECT_TRUE(eager->copyPixelBuffer(at));
  avfoundation::standin::setVideoOutputEmptyFirstCopies(1);
}

}  // namespace
