// The photo library's folder and index: copies named by identifier, one
// index line per asset with its fields, and changes that add all or nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "TempFolder.h"
#include "coreimage/ImageCodec.h"
#include "foundation/FoundationStandIn.h"
#include "photos/PHAssetChangeRequest.h"
#include "photos/PhotosStandIn.h"

namespace {

using photos::PHAuthorizationStatus;
using photos::PHPhotoLibrary;

// What a change's completion was given, and the thread it ran on, so a test can tell it apart from
// its own.
struct Outcome {
  bool success = false;
  std::optional<foundation::Error> error;
  std::thread::id thread;
};

class Photos : public ::testing::Test {
 protected:
  // Moves the app container into the temporary folder, so the library's index and copies land
  // there and each test starts with none.
  void SetUp() override { foundation::standin::setContainerRoot(container_.path().string()); }
  void TearDown() override {
    photos::standin::reset();
    foundation::standin::setContainerRoot("");
  }

  // The name and the format are independent: the caller picks the extension, and the bytes follow
  // `format` alone. Returns the path of the written file.
  std::string writeImage(const std::string& name, coreimage::ImageFormat format, int width, int height) {
    auto image = coreimage::CGImage::make(width, height);
    auto bytes =
        format == coreimage::ImageFormat::png ? coreimage::encodePNG(*image) : coreimage::encodeJPEG(*image, 0.9);
    return container_.write(name, std::string(bytes->begin(), bytes->end()));
  }

  // Blocks the calling thread without running the main queue, so the answer has to come without
  // that queue's help. The handler refers to the local promise; get() waits for the answer before
  // this frame goes away.
  PHAuthorizationStatus requestAccess() {
    std::promise<PHAuthorizationStatus> answered;
    PHPhotoLibrary::requestAuthorization(photos::PHAccessLevel::addOnly,
                                         [&](PHAuthorizationStatus status) { answered.set_value(status); });
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  // Makes one change that requests an asset for each path, then blocks until the completion
  // reports. Several paths therefore succeed or fail together, while separate calls are separate
  // changes.
  Outcome add(const std::vector<std::string>& paths) {
    std::promise<Outcome> finished;
    PHPhotoLibrary::shared().performChanges(
        [paths] {
          for (const auto& path : paths) {
            photos::PHAssetChangeRequest::creationRequestForAssetFromImage(foundation::URL::fileURL(path));
          }
        },
        [&](bool success, std::optional<foundation::Error> error) {
          finished.set_value({success, std::move(error), std::this_thread::get_id()});
        });
    auto future = finished.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  // A missing index reads as no lines, because the first getline fails. A line that is not valid
  // JSON throws and fails the test.
  std::vector<nlohmann::json> indexLines() {
    std::ifstream file(container_.path() / "PhotoLibrary" / "index.jsonl");
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  int copies() const {
    std::error_code ignored;
    int count = 0;
    // The error code keeps a missing folder from throwing: the iterator is then already at its end
    // and the count stays 0.
    for (const auto& entry : std::filesystem::directory_iterator(container_.path() / "PhotoLibrary", ignored)) {
      // The comparison adds 1 or 0. The index file has another extension and is not counted.
      count += entry.path().extension() == ".png" || entry.path().extension() == ".jpg";
    }
    return count;
  }

  vesk::testing::TempFolder container_;
};

TEST_F(Photos, AddedImagesAreCopiedAndIndexedWithTheirFields) {
  // Asked before any request, while the status is still undetermined.
  EXPECT_EQ(PHPhotoLibrary::authorizationStatus(photos::PHAccessLevel::addOnly), PHAuthorizationStatus::notDetermined);
  EXPECT_EQ(requestAccess(), PHAuthorizationStatus::authorized);  // the stand-in's person allows

  std::string png = writeImage("shot one.png", coreimage::ImageFormat::png, 30, 15);
  std::string jpeg = writeImage("thumb.jpeg", coreimage::ImageFormat::jpeg, 16, 48);
  // Taken before the changes, as the lower bound for both creation dates.
  auto before = std::chrono::system_clock::now();
  Outcome first = add({png});
  Outcome second = add({jpeg});
  ASSERT_TRUE(first.success);
  ASSERT_TRUE(second.success);
  // The completion comes on another thread than the one that asked for the change.
  EXPECT_NE(first.thread, std::this_thread::get_id());

  auto lines = indexLines();
  ASSERT_EQ(lines.size(), 2u);
  // The copy's extension follows the image's format, not the source's name: "thumb.jpeg" is stored
  // as ".jpg", while the original name is kept in its own field.
  struct Expected {
    std::string source, original, extension;
    int width, height;
  } expected[] = {{png, "shot one.png", ".png", 30, 15}, {jpeg, "thumb.jpeg", ".jpg", 16, 48}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].original);
    const auto& line = lines[i];
    std::string id = line["localIdentifier"];
    std::string file = line["file"];
    std::string stem = id;
    // An identifier may contain slashes, which cannot stand in a file name. One like "ab/c" for a
    // PNG must give the file "ab_c.png".
    std::replace(stem.begin(), stem.end(), '/', '_');
    EXPECT_EQ(file, stem + expected[i].extension);
    EXPECT_EQ(line["mediaType"], "image");
    EXPECT_EQ(line["originalFilename"], expected[i].original);
    EXPECT_EQ(line["pixelWidth"], expected[i].width);
    EXPECT_EQ(line["pixelHeight"], expected[i].height);
    std::ifstream source(expected[i].source, std::ios::binary),
        copy(container_.path() / "PhotoLibrary" / file, std::ios::binary);
    std::stringstream sourceBytes, copyBytes;
    sourceBytes << source.rdbuf();
    copyBytes << copy.rdbuf();
    // The copy must match byte for byte, so an image that was decoded and encoded again would fail
    // here.
    EXPECT_EQ(copyBytes.str(), sourceBytes.str());
    EXPECT_EQ(line["byteSize"], sourceBytes.str().size());
    auto created =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(line["creationDate"].get<std::int64_t>()));
    // The index keeps whole milliseconds. Without cutting `before` down too, a change at 1000.9 ms
    // stored as 1000 would seem older than a start at 1000.4 ms.
    EXPECT_GE(created, std::chrono::time_point_cast<std::chrono::milliseconds>(before));
  }
  EXPECT_NE(lines[0]["localIdentifier"], lines[1]["localIdentifier"]);
}

TEST_F(Photos, FailedChangesAddNothing) {
  // Access is granted up front, so each failure below comes from its own case and not from an
  // undetermined status.
  photos::standin::setStatus(PHAuthorizationStatus::authorized);
  std::string good = writeImage("good.png", coreimage::ImageFormat::png, 2, 2);
  std::string text = container_.write("notes.png", "not an image at all");
  std::string missing = (container_.path() / "gone.jpg").string();
  // `arrange` sets up the failure just before the change. The first case puts a good file ahead of
  // the missing one, so a library that added assets one by one would leave a copy behind.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> files;
    bool withError;
  } cases[] = {
      {"missing file", [] {}, {good, missing}, true},
      {"not PNG or JPEG", [] {}, {text}, true},
      {"a control fails it with an error", [] { photos::standin::failNextChange(true); }, {good}, true},
      {"a control fails it without one", [] { photos::standin::failNextChange(false); }, {good}, false},
      {"access denied", [] { photos::standin::setStatus(PHAuthorizationStatus::denied); }, {good}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Outcome outcome = add(c.files);
    EXPECT_FALSE(outcome.success);
    // A failure may come without an error, so `success` and `error` are checked separately.
    ASSERT_EQ(outcome.error.has_value(), c.withError);
    if (outcome.error) {
      EXPECT_EQ(outcome.error->domain, "PHPhotosErrorDomain");
    }
    // Both the index and the folder are checked: a copy without a line, or a line without a copy,
    // would be a half-done change.
    EXPECT_TRUE(indexLines().empty());
    EXPECT_EQ(copies(), 0);
    // Undoes the denied case, so that no later change fails for lack of access.
    photos::standin::setStatus(PHAuthorizationStatus::authorized);
  }
  ASSERT_TRUE(add({good}).success);  // the control failed only one change
  // One line in total also shows that none of the failed changes was written late.
  EXPECT_EQ(indexLines().size(), 1u);
}

TEST_F(Photos, HeldRequestsWaitForTheAnswer) {
  photos::standin::holdRequests(true);
  std::promise<PHAuthorizationStatus> answered;
  PHPhotoLibrary::requestAuthorization(photos::PHAccessLevel::addOnly,
                                       [&](PHAuthorizationStatus status) { answered.set_value(status); });
  // The request is counted as soon as the call returns, so the answer below finds it waiting.
  EXPECT_EQ(photos::standin::pendingRequests(), 1u);
  photos::standin::answerRequests(PHAuthorizationStatus::denied);
  // Taking the future after the answer loses nothing, as the promise keeps its value.
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), PHAuthorizationStatus::denied);
  // Requests are still being held, so this returns only because a determined status is answered at
  // once.
  EXPECT_EQ(requestAccess(), PHAuthorizationStatus::denied);  // determined: no second prompt
}

}  // namespace
