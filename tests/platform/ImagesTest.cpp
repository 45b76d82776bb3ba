// The image stand-ins over the real libraries: PNG and JPEG against files
// FFmpeg makes, ImageIO sizes, pixel-buffer conversion, and snapshots of the
// UI model checked pixel by pixel.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "coreimage/CGImageSource.h"
#include "coreimage/CIContext.h"
#include "coreimage/ImageCodec.h"
#include "uikit/UIGraphicsImageRenderer.h"
#include "uikit/UIImage.h"
#include "uikit/UIKitStandIn.h"
#include "uikit/UIWindow.h"

namespace {

using coreimage::CGImage;
using Bytes = std::vector<std::uint8_t>;
using RGBA = std::array<int, 4>;

// A file that can't be opened gives an empty vector, not an error, so a missing still shows up
// later as a failed decode.
Bytes readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

// Coordinates aren't checked here, so callers must stay within the image's width and height.
RGBA pixelOf(const CGImage& image, int x, int y) {
  const std::uint8_t* p = image.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Channel by channel within `tolerance`.
::testing::AssertionResult near(const RGBA& actual, const RGBA& expected, int tolerance) {
  // The first channel out of range ends the check, but the message prints all four of both
  // colours, so a swapped channel order is easy to spot.
  for (int c = 0; c < 4; ++c) {
    if (std::abs(actual[c] - expected[c]) > tolerance) {
      return ::testing::AssertionFailure()
             << "got (" << actual[0] << "," << actual[1] << "," << actual[2] << "," << actual[3] << "), want ("
             << expected[0] << "," << expected[1] << "," << expected[2] << "," << expected[3] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Each component has to lie in 0 to 255, as the cast keeps only the low eight bits.
std::shared_ptr<CGImage> solidImage(int width, int height, RGBA colour) {
  auto image = CGImage::make(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) image->pixel(x, y)[c] = static_cast<std::uint8_t>(colour[c]);
    }
  }
  return image;
}

class Images : public ::testing::Test {
 protected:
  // GoogleTest calls this even after an ASSERT has ended the test early, so the reset isn't
  // skipped.
  void TearDown() override { uikit::standin::reset(); }

  // A still of one colour made by FFmpeg, independent of our encoders.
  std::string ffmpegStill(const std::string& name, const std::string& source) {
    std::string path = (folder_.path() / name).string();
    // Both strings go into single quotes for the shell, so neither may contain one. The colour
    // source has no end of its own; -frames:v 1 stops it after one picture.
    std::string command = "ffmpeg -v error -y -f lavfi -i '" + source + "' -frames:v 1 '" + path + "'";
    // ADD_FAILURE records the failure and carries on. An ASSERT can't be used, because it returns
    // without a value and this method must return a path.
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "ffmpeg failed: " << command;
    return path;
  }

  vesk::testing::TempFolder folder_;
};

TEST_F(Images, PngWithAlphaRoundTripsAndReadsFfmpegsPng) {
  auto image = CGImage::make(3, 2);
  const RGBA colours[6] = {{255, 0, 0, 255}, {0, 255, 0, 128},  {0, 0, 255, 1},
                           {0, 0, 0, 0},     {17, 34, 51, 200}, {255, 255, 255, 255}};
  // The index runs row by row through a width of 3: i = 4 is x = 1, y = 1.
  for (int i = 0; i < 6; ++i) {
    for (int c = 0; c < 4; ++c) image->pixel(i % 3, i / 3)[c] = static_cast<std::uint8_t>(colours[i][c]);
  }
  auto png = uikit::UIImage(image, 2).pngData();
  ASSERT_TRUE(png);
  auto decoded = uikit::UIImage::fromData(*png);
  ASSERT_TRUE(decoded);
  // PNG is lossless, so all bytes must match exactly, even for the pixels with alpha 0 and 1. The
  // scale of 2 given above isn't carried through the data, and the decoded image has scale 1.
  EXPECT_EQ(decoded->cgImage()->rgba, image->rgba);
  EXPECT_EQ(decoded->scale(), 1);

  auto theirs = uikit::UIImage::fromData(readFile(ffmpegStill("alpha.png", "color=c=0x336699@0.5:s=5x3,format=rgba")));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->cgImage()->width, 5);
  EXPECT_EQ(theirs->cgImage()->height, 3);
  // The sample is the last pixel of the 5 x 3 picture. An alpha of 0.5 is 127.5 of 255, so the
  // tolerance of 1 accepts either rounding.
  EXPECT_TRUE(near(pixelOf(*theirs->cgImage(), 4, 2), {0x33, 0x66, 0x99, 128}, 1));
}

TEST_F(Images, JpegAtTheThumbnailQualityDecodesBackToItsSize) {
  auto image = solidImage(270, 480, {200, 60, 30, 255});
  auto jpeg = uikit::UIImage(image, 1).jpegData(0.82);
  ASSERT_TRUE(jpeg);
  // TurboJPEG reads the header directly, so size and chroma subsampling are checked without going
  // through UIImage's decoder.
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
  ASSERT_EQ(tjDecompressHeader3(handle, jpeg->data(), jpeg->size(), &width, &height, &subsampling, &colorspace), 0);
  tjDestroy(handle);
  EXPECT_EQ(subsampling, TJSAMP_420);

  auto decoded = uikit::UIImage::fromData(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->cgImage()->width, 270);
  EXPECT_EQ(decoded->cgImage()->height, 480);
  // JPEG is lossy and converts the colours on the way, so even a plain colour may come back
  // slightly off; hence the tolerance of 4.
  EXPECT_TRUE(near(pixelOf(*decoded->cgImage(), 135, 240), {200, 60, 30, 255}, 4));

  auto theirs = uikit::UIImage::fromData(readFile(ffmpegStill("still.jpg", "color=c=0x336699:s=38x22")));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->cgImage()->width, 38);
  EXPECT_TRUE(near(pixelOf(*theirs->cgImage(), 18, 11), {0x33, 0x66, 0x99, 255}, 4));
}

TEST_F(Images, ImageIoReadsTheSizeOfFilesAndOfData) {
  struct Case {
    std::string name, source;
    int width, height;
  } cases[] = {{"wide.png", "color=c=red:s=37x23,format=rgb24", 37, 23}, {"tall.jpg", "color=c=blue:s=24x62", 24, 62}};
  // Each still is read twice, through its URL and as bytes in memory, and both ways must give the
  // same size.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = ffmpegStill(c.name, c.source);
    auto fromFile = coreimage::CGImageSource::createWithURL(foundation::URL::fileURL(path));
    ASSERT_TRUE(fromFile);
    auto properties = fromFile->copyPropertiesAtIndex(0);
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->pixelWidth, c.width);
    EXPECT_EQ(properties->pixelHeight, c.height);
    auto fromData = coreimage::CGImageSource::createWithData(readFile(path))->copyPropertiesAtIndex(0);
    ASSERT_TRUE(fromData);
    EXPECT_EQ(fromData->pixelWidth, c.width);
    EXPECT_EQ(fromData->pixelHeight, c.height);
  }
  // A missing file already fails when the source is made. With unreadable data, as the next test
  // shows, a source is made and only its properties are absent.
  EXPECT_FALSE(
      coreimage::CGImageSource::createWithURL(foundation::URL::fileURL((folder_.path() / "none.png").string())));
}

TEST_F(Images, OversizedPicturesAndOtherDataDoNotDecode) {
  // The limit holds for each side by itself, so one long side is enough to be refused and the
  // other can stay small to keep the test cheap. A side of exactly kMaxDecodedSide still decodes.
  auto widePng = coreimage::encodePNG(*solidImage(coreimage::kMaxDecodedSide + 1, 1, {1, 2, 3, 255}));
  auto tallJpeg = coreimage::encodeJPEG(*solidImage(8, coreimage::kMaxDecodedSide + 1, {1, 2, 3, 255}), 0.5);
  auto edgePng = coreimage::encodePNG(*solidImage(coreimage::kMaxDecodedSide, 1, {1, 2, 3, 255}));
  ASSERT_TRUE(widePng && tallJpeg && edgePng);
  EXPECT_TRUE(uikit::UIImage::fromData(*edgePng));

  std::string text = "GIF89a not really";
  // The PNG signature takes 8 bytes and the whole IHDR chunk 25, so 30 bytes end inside that
  // chunk's checksum. Width and height are present by then, but a header cut short must still give
  // no size.
  Bytes truncated(widePng->begin(), widePng->begin() + 30);
  const struct Case {
    const char* name;
    Bytes data;
    // Whether the size can be read although decoding fails. That is so for the two oversized
    // pictures: their headers are sound and only the pixels are refused.
    bool sized;
  } cases[] = {{"png over the limit", *widePng, true},
               {"jpeg over the limit", *tallJpeg, true},
               {"other format", Bytes(text.begin(), text.end()), false},
               {"truncated png header", truncated, false},
               {"empty", {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(uikit::UIImage::fromData(c.data));
    EXPECT_EQ(coreimage::CGImageSource::createWithData(c.data)->copyPropertiesAtIndex(0).has_value(), c.sized);
  }
}

TEST_F(Images, PaddedBgraBufferConvertsToRgba) {
  // Two pixels need 8 bytes, so a row of 16 leaves 8 bytes of padding after them. A conversion
  // that took the rows as packed would read padding as the second row.
  auto buffer = coreimage::CVPixelBuffer::make(2, 2, 16);
  ASSERT_EQ(buffer->bytesPerRow, 16u);
  std::fill(buffer->bgra.begin(), buffer->bgra.end(), 0xEE);  // the padding must not leak in
  const std::uint8_t bgra[4][4] = {{10, 20, 30, 255}, {40, 50, 60, 255}, {70, 80, 90, 255}, {0, 0, 255, 255}};
  // i / 2 picks the row and i % 2 the pixel in it: i = 3 goes to byte 4 of row 1. Going through
  // row() keeps the copy right whatever the padding.
  for (int i = 0; i < 4; ++i) std::copy(bgra[i], bgra[i] + 4, buffer->row(i / 2) + (i % 2) * 4);
  coreimage::CIImage image(buffer);
  auto converted = coreimage::CIContext().createCGImage(image, image.extent());
  ASSERT_TRUE(converted);
  ASSERT_EQ(converted->width, 2);
  ASSERT_EQ(converted->height, 2);
  // The result is packed, 16 bytes for four pixels, with blue and red swapped: 10, 20, 30 becomes
  // 30, 20, 10.
  EXPECT_EQ(converted->rgba, (Bytes{30, 20, 10, 255, 60, 50, 40, 255, 90, 80, 70, 255, 255, 0, 0, 255}));
}

TEST_F(Images, RendererDrawsImagesScaledIntoRectangles) {
  uikit::UIImage solid(solidImage(3, 3, {51, 102, 153, 255}), 1);
  auto halves = CGImage::make(600, 300);
  for (int y = 0; y < 300; ++y) {
    // Only one colour channel and alpha are written, so this relies on CGImage::make giving pixels
    // that start at zero. The left half turns red, the right half blue.
    for (int x = 0; x < 600; ++x) halves->pixel(x, y)[x < 300 ? 0 : 2] = 255, halves->pixel(x, y)[3] = 255;
  }
  uikit::UIImage split(halves, 1);
  // At scale 1 a point is a pixel, so the rectangles below can be compared with the sampled
  // positions directly.
  auto picture = uikit::UIGraphicsImageRenderer({60, 40}, {.scale = 1}).image([&](auto& context) {
    uikit::UIColor{0, 1, 0, 1}.setFill();
    context.fill({0, 30, 60, 10});
    solid.draw({0, 0, 6, 4});
    split.draw({0, 10, 60, 20});
  });
  const CGImage& image = *picture->cgImage();
  ASSERT_EQ(image.width, 60);
  ASSERT_EQ(image.height, 40);
  EXPECT_TRUE(near(pixelOf(image, 0, 0), {51, 102, 153, 255}, 0));
  // The 3 x 3 image is stretched to 6 x 4, so (5, 3) is the last pixel it covers and (6, 3) the
  // first it must leave clear.
  EXPECT_TRUE(near(pixelOf(image, 5, 3), {51, 102, 153, 255}, 0));
  EXPECT_TRUE(near(pixelOf(image, 6, 3), {0, 0, 0, 0}, 0));
  // The 600 x 300 image shrinks tenfold, which puts the colour change at x = 30. The samples at 1
  // and 58 stay far from it, where scaling can't blend the two colours.
  EXPECT_TRUE(near(pixelOf(image, 1, 15), {255, 0, 0, 255}, 0));
  EXPECT_TRUE(near(pixelOf(image, 58, 15), {0, 0, 255, 255}, 0));
  EXPECT_TRUE(near(pixelOf(image, 30, 35), {0, 255, 0, 255}, 0));
}

// Views in a window of 10 x 10 points at scale 3; each case samples pixels.
struct SnapshotCase {
  const char* name;
  std::function<void(uikit::UIView& root)> build;
  // Positions are in pixels, three to a point: pixel 14 lies in point 4.
  std::vector<std::pair<std::array<int, 2>, RGBA>> samples;
};

// The frame is in the parent's coordinates. The view is returned so that a case can change it or
// hang further views under it.
std::shared_ptr<uikit::UIView> addView(uikit::UIView& parent, uikit::CGRect frame, uikit::UIColor colour) {
  auto view = std::make_shared<uikit::UIView>(frame);
  view->setBackgroundColor(colour);
  parent.addSubview(view);
  return view;
}

const uikit::UIColor kRed{1, 0, 0, 1}, kBlue{0, 0, 1, 1}, kWhite{1, 1, 1, 1};

const SnapshotCase kSnapshots[] = {
    {"coloured views, later ones on top",
     [](uikit::UIView& root) {
       // Red covers pixels 3 to 14 each way and blue 9 to 20. So (3, 3) is red's first corner,
       // (14, 14) lies where both overlap, and (2, 2) and (21, 21) are just outside.
       addView(root, {1, 1, 4, 4}, kRed);
       addView(root, {3, 3, 4, 4}, kBlue);
     },
     {{{3, 3}, {255, 0, 0, 255}}, {{14, 14}, {0, 0, 255, 255}}, {{2, 2}, {0, 0, 0, 0}}, {{21, 21}, {0, 0, 0, 0}}}},
    {"hidden and transparent views skip their subtrees",
     [](uikit::UIView& root) {
       // Sample (1, 1) falls on the hidden view's blue child and (16, 1) on the transparent
       // view's; (20, 20) falls on the transparent view's own red. All must stay clear.
       auto hidden = addView(root, {0, 0, 5, 10}, kRed);
       hidden->setHidden(true);
       addView(*hidden, {0, 0, 2, 2}, kBlue);
       auto gone = addView(root, {5, 0, 5, 10}, kRed);
       gone->setAlpha(0);
       addView(*gone, {0, 0, 2, 2}, kBlue);
     },
     {{{1, 1}, {0, 0, 0, 0}}, {{16, 1}, {0, 0, 0, 0}}, {{20, 20}, {0, 0, 0, 0}}}},
    {"alpha multiplies down the tree",
     [](uikit::UIView& root) {
       root.setBackgroundColor(kWhite);
       auto half = addView(root, {0, 0, 10, 5}, kBlue);
       half->setAlpha(0.5);
       // Half blue over white gives (127.5, 127.5, 255). Red adds a quarter of itself to three
       // quarters of that: 63.75 + 95.6 = 159 for red, 96 for green, 191 for blue.
       addView(*half, {0, 0, 5, 5}, kRed)->setAlpha(0.5);  // at 0.25 over the blue
       addView(root, {0, 5, 10, 5}, {0, 0, 0, 0.5});       // half-black colour
     },
     {{{20, 3}, {128, 128, 255, 255}}, {{3, 3}, {159, 96, 191, 255}}, {{3, 20}, {128, 128, 128, 255}}}},
    {"clipping views clip their subviews",
     [](uikit::UIView& root) {
       // The clip ends at pixel 12, though the red child runs from 6 to 23. So (11, 11) is red,
       // while (15, 9), (9, 15) and (12, 12) are cut off. The view named open covers only x up to
       // 5 and y from 18 to 23, yet its blue child shows at (10, 28).
       auto clipping = addView(root, {0, 0, 4, 4}, {});
       clipping->setClipsToBounds(true);
       addView(*clipping, {2, 2, 6, 6}, kRed);
       auto open = addView(root, {0, 6, 2, 2}, {});
       addView(*open, {1, 1, 3, 3}, kBlue);
     },
     {{{9, 9}, {255, 0, 0, 255}},
      {{15, 9}, {0, 0, 0, 0}},
      {{9, 15}, {0, 0, 0, 0}},
      {{11, 11}, {255, 0, 0, 255}},
      {{12, 12}, {0, 0, 0, 0}},
      {{10, 28}, {0, 0, 255, 255}}}},
};

TEST_F(Images, SnapshotsFollowTheViewModelPixelByPixel) {
  for (const SnapshotCase& c : kSnapshots) {
    SCOPED_TRACE(c.name);
    auto window = std::make_shared<uikit::UIWindow>(uikit::CGRect{0, 0, 10, 10});
    window->makeKeyAndVisible();
    c.build(*window);
    bool drawn = false;
    // No format is given, so the renderer uses scale 3 and 10 points become 30 pixels. The block
    // has run by the time image() returns, which is why drawn can be read next.
    auto picture = uikit::UIGraphicsImageRenderer({10, 10}).image(
        [&](auto&) { drawn = window->drawHierarchy(window->bounds(), false); });
    EXPECT_TRUE(drawn);
    EXPECT_EQ(picture->scale(), 3);
    const CGImage& image = *picture->cgImage();
    ASSERT_EQ(image.width, 30);
    ASSERT_EQ(image.height, 30);
    for (const auto& [at, colour] : c.samples) {
      EXPECT_TRUE(near(pixelOf(image, at[0], at[1]), colour, 1)) << "at " << at[0] << "," << at[1];
    }
  }
}

TEST_F(Images, OnlyViewsInAWindowDrawTheirHierarchy) {
  auto loose = std::make_shared<uikit::UIView>(uikit::CGRect{0, 0, 2, 2});
  loose->setBackgroundColor(kRed);
  auto window = std::make_shared<uikit::UIWindow>(uikit::CGRect{0, 0, 2, 2});
  window->addSubview(loose);
  auto extra = std::make_shared<uikit::CALayer>();
  // The plain layer goes in between the two views, to check that views' layers and added layers
  // share one list in the order they were added.
  window->layer()->addSublayer(extra);
  auto second = std::make_shared<uikit::UIView>(uikit::CGRect{});
  window->addSubview(second);
  EXPECT_EQ(window->layer()->sublayers(),
            (std::vector<std::shared_ptr<uikit::CALayer>>{loose->layer(), extra, second->layer()}));

  // Draws the hierarchy if the view allows it and otherwise renders its layer, and hands the
  // answer back through drawn.
  auto snapshot = [&](uikit::UIView& view, bool& drawn) {
    return uikit::UIGraphicsImageRenderer({2, 2}).image([&](auto& context) {
      drawn = view.drawHierarchy(view.bounds(), false);
      if (!drawn) view.layer()->render(context.cgContext());
    });
  };
  // Starts as true so that the false expected below can only come from drawHierarchy itself.
  bool drawn = true;
  // Taking the view out also takes its layer out of the window's layer, leaving the plain layer
  // and the second view's.
  loose->removeFromSuperview();
  EXPECT_EQ(window->layer()->sublayers().size(), 2u);
  auto rendered = snapshot(*loose, drawn);
  EXPECT_FALSE(drawn);  // in no window: the layer renders instead
  EXPECT_TRUE(near(pixelOf(*rendered->cgImage(), 5, 5), {255, 0, 0, 255}, 0));

  window->addSubview(loose);
  snapshot(*loose, drawn);
  EXPECT_TRUE(drawn);
  // The view is still in the window here, so the false answer comes from this switch and not from
  // the view's place.
  uikit::standin::refuseDrawHierarchy(true);
  snapshot(*loose, drawn);
  EXPECT_FALSE(drawn);
}

}  // namespace
