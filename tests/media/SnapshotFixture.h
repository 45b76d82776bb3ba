// Drives "VideoSnapshot" through the bridge with a white key window of
// 100 x 50 points at scale 3 in a scene, a temporary container root and the
// media fixtures.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BridgeHarness.h"
#include "TempFolder.h"
#include "VeskSettings.h"
#include "avfoundation/AVFoundationStandIn.h"
#include "coreimage/CoreImageStandIn.h"
#include "foundation/FoundationStandIn.h"
#include "foundation/URL.h"
#include "photos/PhotosStandIn.h"
#include "uikit/UIApplication.h"
#include "uikit/UIImage.h"
#include "uikit/UIKitStandIn.h"

namespace vesk::testing {

namespace fs = std::filesystem;

struct Rgb {
  int r, g, b;
};
inline constexpr Rgb kRed{255, 0, 0}, kLime{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// A decoded picture, straight RGBA.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  // Pixels lie row by row, four bytes each, so in a picture 300 wide at(2, 1) starts at byte (300
  // + 2) * 4 = 1208. Alpha is dropped, and the caller keeps x and y inside the picture.
  Rgb at(int x, int y) const {
    const std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

inline std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// With libpng itself, not the stand-in that wrote it.
inline Picture decodePng(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Picture picture;
  // A file that is missing or is no PNG gives the 0 x 0 picture, so a test should check the size
  // before it asks for a pixel.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
  // Set between the two read calls, as PNG_IMAGE_SIZE and the final read both work from this
  // format, whatever layout the file itself has.
  image.format = PNG_FORMAT_RGBA;
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) return {};
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  return picture;
}

inline Picture decodeJpeg(const fs::path& path) {
  std::string bytes = readBytes(path);
  auto image = uikit::UIImage::fromData({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!image) return {};
  return {image->cgImage()->width, image->cgImage()->height, image->cgImage()->rgba};
}

// Within the compression's error.
inline bool near(Rgb actual, Rgb expected) {
  // The limit is exclusive and holds for each channel by itself: 200,50,50 is near kRed, being off
  // by 55, 50 and 50, while 195,0,0 is off by 60 and is not.
  return std::abs(actual.r - expected.r) < 60 && std::abs(actual.g - expected.g) < 60 &&
         std::abs(actual.b - expected.b) < 60;
}

// Expects the colours as top left, top right, bottom left, bottom right. Points lie a sixteenth in
// from the edges, away from blurred borders: 300 x 150 is read at (18, 9), (281, 9), (18, 140) and
// (281, 140). The picture must not be empty.
inline ::testing::AssertionResult cornersAre(const Picture& picture, std::array<Rgb, 4> expected) {
  const int dx = picture.width / 16, dy = picture.height / 16;
  const std::array<std::pair<int, int>, 4> points{{{dx, dy},
                                                   {picture.width - 1 - dx, dy},
                                                   {dx, picture.height - 1 - dy},
                                                   {picture.width - 1 - dx, picture.height - 1 - dy}}};
  for (int i = 0; i < 4; ++i) {
    Rgb c = picture.at(points[i].first, points[i].second);
    if (!near(c, expected[i]))
      return ::testing::AssertionFailure() << "corner " << i << " is " << c.r << "," << c.g << "," << c.b;
  }
  return ::testing::AssertionSuccess();
}

// Every name in the folder, hidden ones too, sorted.
inline std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  // With the error code a folder that does not exist gives an empty list instead of an exception.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A value that is no file URL fails the test but does not stop it; one that does not parse at all
// comes back as an empty path.
inline fs::path pathOf(const jshost::Value& uri) {
  auto url = foundation::URL::parse(uri.asString());
  EXPECT_TRUE(url && url->isFileURL()) << uri.asString();
  return url ? url->path() : std::string();
}

inline std::string fixture(const std::string& name) { return std::string(VESK_MEDIA_FIXTURES) + "/" + name; }
// The name enters the URL unescaped, so it must hold no character that needs percent encoding.
inline std::string fixtureUrl(const std::string& name) { return "file://" + fixture(name); }

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uikit::standin::reset();
    uikit::standin::setScreenScale(3);
    photos::standin::reset();
    avfoundation::standin::reset();
    avfoundation::standin::resetMediaCounts();
    avfoundation::standin::setVideoOutputEmptyFirstCopies(1);
    coreimage::standin::reset();
    foundation::standin::resetFiles();
    foundation::standin::setContainerRoot(container_.path().string());
    window_ = std::make_shared<uikit::UIWindow>(uikit::CGRect{0, 0, 100, 50});
    window_->setBackgroundColor({1, 1, 1, 1});
    window_->makeKeyAndVisible();
    auto scene = std::make_shared<uikit::UIWindowScene>();
    scene->windows = {window_};
    uikit::UIApplication::shared().connectedScenes() = {scene};
  }

  void TearDown() override {
    // Lets work still queued finish while the container root and the scene are in place.
    host_.settle();
    // The application object is shared between tests and would otherwise keep the scene, and
    // through it the window, beyond this fixture.
    uikit::UIApplication::shared().connectedScenes().clear();
    avfoundation::standin::setVideoOutputEmptyFirstCopies(1);
    avfoundation::standin::setNetworkStallLimit(std::chrono::milliseconds(0));
    uikit::standin::reset();
    foundation::standin::resetFiles();
    foundation::standin::setContainerRoot("");
  }

  jshost::PromiseOutcome snapshot(const std::string& method, jshost::Array args) {
    auto outcome = host_.await("VideoSnapshot", method, std::move(args), std::chrono::seconds(60));
    // Work queued behind the promise is done before the test looks at its results.
    host_.settle();
    return outcome;
  }

  fs::path cachesFolder() const { return container_.path() / "Library" / "Caches"; }
  fs::path snapshotFolder() const { return cachesFolder() / "vesk_snapshots"; }
  fs::path thumbnailFolder() const {
    return container_.path() / "Library" / "Application Support" / "vesk_video_thumbs";
  }

  // Declared before host_, so it is destroyed after it and the folder outlives the bridge.
  TempFolder container_;
  BridgeHarness host_;
  std::shared_ptr<uikit::UIWindow> window_;
};

}  // namespace vesk::testing
