// Video thumbnails through the bridge: what answers null, sizes and turns,
// the request headers, the cache and its folder.
#include <gtest/gtest.h>

#include "SnapshotFixture.h"
#include "http/HttpTestServer.h"
#include "media/VideoSnapshotModule.h"

namespace vesk::testing {
namespace {

class ThumbnailTest : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    server_.serveFolder("/media/", VESK_MEDIA_FIXTURES);
  }
  void TearDown() override {
    settings::clearOverride("service_domain1");
    SnapshotTest::TearDown();
  }
  // A clip that gives no picture still resolves, with a null value; a rejection counts as a
  // failure here. The check does not stop the test, so callers look at the value themselves.
  jshost::PromiseOutcome thumbnail(const std::string& url) {
    auto outcome = snapshot("extractVideoThumbnail", {url});
    EXPECT_TRUE(outcome.resolved) << url << ": " << outcome.code;
    return outcome;
  }
  fs::path thumbnailFile(const std::string& text) const {
    return thumbnailFolder() / (media::sha256Hex(text) + ".jpg");
  }
  std::string served(const std::string& name) const { return server_.baseUrl() + "/media/" + name; }

  httptest::HttpServer server_;
};

TEST_F(ThumbnailTest, TextThatIsNoURLAnswersNullWithoutTouchingTheFolder) {
  for (const char* text : {"", "   ", "a b"}) {
    EXPECT_TRUE(thumbnail(text).value.isNull()) << text;
    // Checked after each text, so the text that created the folder would be named in the message.
    EXPECT_FALSE(fs::exists(thumbnailFolder())) << text;
  }
}

TEST_F(ThumbnailTest, WhatCannotBeOpenedOrDecodedAnswersNull) {
  TempFolder other;
  std::string text = other.write("notes.txt", "not a video");
  auto still = uikit::UIImage(coreimage::CGImage::make(8, 8), 1).pngData();
  ASSERT_TRUE(still);
  // A real, decodable PNG: being a readable image is not enough to get a thumbnail.
  std::string png = other.write("still.png", std::string(still->begin(), still->end()));
  server_.setReply("/stall.mp4", httptest::HttpReply::silent());
  // Bounds the wait for /stall.mp4 to two seconds, so that a server that stays silent ends in null
  // and not in a hanging test.
  avfoundation::standin::setNetworkStallLimit(std::chrono::milliseconds(2000));
  const std::vector<std::string> urls = {
      "hello",
      "ftp://127.0.0.1/clip.mp4",
      "data:video/mp4;base64,AAAA",
      "concat:" + fixture("quad.mp4"),
      "file://" + (other.path() / "missing.mp4").string(),
      "file://" + text,
      "file://" + png,
      fixtureUrl("audio.m4a"),
      fixtureUrl("huge.mp4"),
      server_.baseUrl() + "/missing.mp4",
      server_.baseUrl() + "/stall.mp4",
  };
  for (const auto& url : urls) EXPECT_TRUE(thumbnail(url).value.isNull()) << url;
  EXPECT_TRUE(namesIn(thumbnailFolder()).empty());
}

TEST_F(ThumbnailTest, APortraitClipGivesItsFittedSizeUnderItsDigest) {
  const std::string url = fixtureUrl("portrait.mp4");
  // The padding is trimmed before hashing: the file is looked up below under the digest of the
  // bare URL.
  auto outcome = thumbnail(" " + url + " ");
  ASSERT_FALSE(outcome.value.isNull());
  EXPECT_EQ(outcome.value["width"].asNumber(), 270);
  EXPECT_EQ(outcome.value["height"].asNumber(), 480);
  EXPECT_EQ(pathOf(outcome.value["uri"]), thumbnailFile(url));
  Picture picture = decodeJpeg(thumbnailFile(url));
  EXPECT_EQ(picture.width, 270);
  EXPECT_EQ(picture.height, 480);
  EXPECT_EQ(thumbnail(url).value["uri"].asString(), outcome.value["uri"].asString());
  // One name after two calls shows that the padded and the bare spelling share an entry and that
  // no temporary file stays behind.
  EXPECT_EQ(namesIn(thumbnailFolder()), std::vector<std::string>{thumbnailFile(url).filename()});
  EXPECT_TRUE(foundation::standin::isExcludedFromBackup(thumbnailFolder().string()));
}

TEST_F(ThumbnailTest, ARemoteRotatedClipIsTurnedAndAsksWithTheClientHeaders) {
  const std::string url = served("quad-portrait.mp4");
  auto outcome = thumbnail(url);
  ASSERT_FALSE(outcome.value.isNull());
  EXPECT_EQ(outcome.value["width"].asNumber(), 270);
  EXPECT_EQ(outcome.value["height"].asNumber(), 480);
  // Width and height would also fit a picture that was squeezed but not turned; the corner colours
  // tell the two apart.
  EXPECT_TRUE(cornersAre(decodeJpeg(thumbnailFile(url)), {kBlue, kRed, kWhite, kLime}));
  auto requests = server_.requests();
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("User-Agent"), settings::value("thumbnail_user_agent"));
    EXPECT_FALSE(request.header("Referer"));
  }

  settings::override("service_domain1", "127.0.0.1");
  // With the file still there the second call would be answered from the cache and send no request
  // to inspect.
  fs::remove(thumbnailFile(url));
  ASSERT_FALSE(thumbnail(url).value.isNull());
  auto later = server_.requests();
  // Makes sure that back() below is a request of the second call.
  ASSERT_GT(later.size(), requests.size());
  EXPECT_EQ(later.back().header("Referer"), settings::value("web_origin") + "/");
}

TEST_F(ThumbnailTest, TheRefererGoesOnlyToTheServiceDomainsAndTheirSubdomains) {
  const std::string d = settings::value("service_domain1");
  std::string upper = "CDN." + d;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // A match needs the whole host or a dot before the domain, in either case of letters. "evil" + d
  // ends with the domain's text but has no dot, ".evil.net" only starts with it, a trailing dot
  // makes another host, and the file URL has the domain in its path.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://" + d + "/v.mp4", true},      {"https://a.b." + d + "/v.mp4", true},
      {"https://" + upper + "/v.mp4", true},  {"https://" + d + ".evil.net/v.mp4", false},
      {"https://evil" + d + "/v.mp4", false}, {"https://" + d + "./v.mp4", false},
      {"file:///tmp/" + d + "/v.mp4", false},
  };
  for (const auto& [text, referer] : cases) {
    auto headers = media::thumbnailRequestHeaders(*foundation::URL::parse(text));
    EXPECT_EQ(headers.at("User-Agent"), settings::value("thumbnail_user_agent")) << text;
    EXPECT_EQ(headers.count("Referer"), referer ? 1u : 0u) << text;
    if (referer) {
      EXPECT_EQ(headers.at("Referer"), settings::value("web_origin") + "/");
    }
  }
}

TEST_F(ThumbnailTest, ACacheHitOpensNothingAndRefreshesTheDate) {
  const std::string url = served("portrait.mp4");
  ASSERT_FALSE(thumbnail(url).value.isNull());
  const std::size_t asked = server_.requests().size();
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(thumbnailFile(url), old);
  auto hit = thumbnail(url);
  EXPECT_EQ(hit.value["width"].asNumber(), 270);
  EXPECT_EQ(server_.requests().size(), asked);
  // The date was set five hours back; anything later than four hours after that shows the hit
  // moved it to about now, with an hour of slack.
  EXPECT_GT(fs::last_write_time(thumbnailFile(url)), old + std::chrono::hours(4));

  // The name still matches, so this shows that a cached file must also decode to count as a hit.
  std::ofstream(thumbnailFile(url), std::ios::trunc) << "garbage";
  auto regenerated = thumbnail(url);
  EXPECT_EQ(regenerated.value["height"].asNumber(), 480);
  EXPECT_GT(server_.requests().size(), asked);
  EXPECT_EQ(decodeJpeg(thumbnailFile(url)).width, 270);
}

TEST_F(ThumbnailTest, AFailedFirstRequestIsAskedAgainAtATenthOfASecond) {
  avfoundation::standin::failNextImageRequests(1);
  auto once = thumbnail(fixtureUrl("portrait.mp4"));
  EXPECT_FALSE(once.value.isNull());
  auto requests = avfoundation::standin::imageGeneratorRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].value, 0);
  // 60 / 600 = 0.1 s, the second and last position tried.
  EXPECT_EQ(requests[1].value, 60);
  EXPECT_EQ(requests[1].timescale, 600);

  // Two failures use up both tries. Another clip is needed, because portrait.mp4 is cached by now
  // and would be answered without an image request.
  avfoundation::standin::failNextImageRequests(2);
  EXPECT_TRUE(thumbnail(fixtureUrl("quad.mp4")).value.isNull());
}

TEST_F(ThumbnailTest, TheFolderFallsBackToCachesAndWithoutEitherAnswersNull) {
  foundation::standin::setHiddenFolders(foundation::standin::HiddenFolders::applicationSupport);
  const std::string url = fixtureUrl("portrait.mp4");
  auto outcome = thumbnail(url);
  ASSERT_FALSE(outcome.value.isNull());
  EXPECT_EQ(pathOf(outcome.value["uri"]), cachesFolder() / "vesk_video_thumbs" / (media::sha256Hex(url) + ".jpg"));
  foundation::standin::setHiddenFolders(foundation::standin::HiddenFolders::applicationSupportAndCaches);
  // The picture from the first call is still on disk, but with no folder to look in the answer is
  // null.
  EXPECT_TRUE(thumbnail(url).value.isNull());
}

TEST_F(ThumbnailTest, TwoHundredThumbnailsLoseTheLeastRecentlyUsed) {
  fs::create_directories(thumbnailFolder());
  for (int i = 0; i < 200; ++i) {
    auto path = thumbnailFolder() / ("t" + std::to_string(i) + ".jpg");
    std::ofstream(path) << "x";
    // t0 is one minute old and t199 is 200 minutes old, so t199 is the first to go.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(1 + i));
  }
  std::ofstream(thumbnailFolder() / "other.txt") << "kept";
  ASSERT_FALSE(thumbnail(fixtureUrl("portrait.mp4")).value.isNull());
  auto left = namesIn(thumbnailFolder());
  // 200 old pictures and the new one make 201; dropping t199 leaves 200, and other.txt, which is
  // not counted as a thumbnail, brings the names back to 201.
  EXPECT_EQ(left.size(), 201u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "t199.jpg"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "other.txt"), 1);
}

}  // namespace
}  // namespace vesk::testing
