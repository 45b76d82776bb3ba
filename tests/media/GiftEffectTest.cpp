// "RoredeGiftEffect" through the bridge, against archives on a loopback
// server, the PAG stand-in and a key window, in a temporary container.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>

#include "BridgeHarness.h"
#include "JsBundleHarness.h"
#include "VeskSettings.h"
#include "commoncrypto/CommonDigest.h"
#include "foundation/FoundationStandIn.h"
#include "http/HttpTestServer.h"
#include "media/RoredeGiftEffectModule.h"
#include "pag/PAGStandIn.h"
#include "uikit/UIApplication.h"
#include "uikit/UIWindow.h"
#include "zip/ZipWriter.h"

namespace {

namespace fs = std::filesystem;
using jshost::Dictionary;
using jshost::Value;
using vesk::httptest::HttpReply;
using vesk::httptest::HttpServer;
using vesk::httptest::Millis;
using vesk::httptest::PushedBody;
using vesk::media::GiftTiming;
using vesk::ziptest::Bytes;
using vesk::ziptest::ZipArchive;
using vesk::ziptest::ZipEntry;

// The waits return as soon as their condition holds, so this is a limit and not a delay. It is
// longer than the fixture's 15 s download wait, which leaves room for a download that uses up that
// time.
constexpr auto kWait = std::chrono::seconds(20);

// The body repeats every 251 bytes and wraps at 256: with seed 9, byte 250 is 259, stored as 3,
// and byte 251 is 9 again. The first three bytes are then overwritten with the letters PAG, so
// `size` must be at least 3. Different seeds give archives with different contents.
Bytes animation(std::size_t size, std::uint8_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i % 251);
  bytes[0] = 'P', bytes[1] = 'A', bytes[2] = 'G';
  return bytes;
}

// Built from iterators, so zero bytes inside the data are kept and do not end the string.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The animation lies inside a folder of the archive, while some cases further down put it at the
// top level.
std::string archiveOf(const Bytes& pag) {
  return text(vesk::ziptest::writeZip({.entries = {ZipEntry::deflated("effect/gift.pag", pag)}}).bytes);
}

// Gives two lower-case digits for each byte, the high half first: 0xAB becomes "ab".
std::string hex(const unsigned char* digest, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0xF];
  }
  return text;
}

// Digests the whole archive as it is served, not the animation inside it, and gives 32 lower-case
// digits.
std::string md5Hex(const std::string& data) {
  unsigned char digest[commoncrypto::CC_MD5_DIGEST_LENGTH];
  commoncrypto::CC_MD5(data.data(), static_cast<commoncrypto::CC_LONG>(data.size()), digest);
  return hex(digest, sizeof digest);
}

// The key of a gift without an MD5: the SHA-256 of its trimmed path.
std::string pathKey(const std::string& path) {
  // Nothing is trimmed here, so a caller must pass the path already trimmed. The result has 64
  // lower-case digits and names the cached file.
  unsigned char digest[commoncrypto::CC_SHA256_DIGEST_LENGTH];
  commoncrypto::CC_SHA256(path.data(), static_cast<commoncrypto::CC_LONG>(path.size()), digest);
  return hex(digest, sizeof digest);
}

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class GiftEffect : public ::testing::Test {
 protected:
  void SetUp() override {
    foundation::standin::setContainerRoot(container_.path().string());
    vesk::settings::override("static_origin", server_.baseUrl());
    vesk::settings::override("stream_user_agent", "GiftAgent/1.0");
    pag::standin::reset();
    // With no play length an animation runs until a test ends it through `endPlayback` or the
    // on-screen cap removes it.
    pag::standin::setPlayLength(std::nullopt);
    GiftTiming timing;
    // Longer than kWait, so the cap does not take a view away while a test is still waiting on it.
    timing.onScreenCap = std::chrono::seconds(60);
    timing.downloadWait = std::chrono::seconds(15);
    vesk::media::setGiftTiming(timing);
    // The clock reads `now_` through `this`, so TearDown must take it away before the fixture is
    // gone.
    vesk::media::setGiftClock([this] { return now_.load(); });
    window_ = std::make_shared<uikit::UIWindow>(uikit::CGRect{0, 0, 390, 844});
    window_->makeKeyAndVisible();
    scene_ = std::make_shared<uikit::UIWindowScene>();
    scene_->windows.push_back(window_);
    // The window is reached through the application's connected scenes, so the scene has to be
    // registered as well as the window made key.
    uikit::UIApplication::shared().connectedScenes() = {scene_};
    // The standing reply for the usual gift. A test that needs to hold the download open queues a
    // pushed body ahead of it.
    server_.setReply("/g.zip", HttpReply::ok(archiveOf(kPag)).withContentType("application/zip"));
  }

  void TearDown() override {
    // Goes through the bridge, so `host_` must still exist here; a test that releases it has to
    // build a new one.
    call("clearQueue");
    host_.reset();
    // Runs what the released host left on the main queue before the container is inspected.
    dispatch::drainMain();
    expectOnlyCachedAnimations();
    uikit::UIApplication::shared().connectedScenes().clear();
    vesk::media::setGiftClock(nullptr);
    vesk::media::setGiftTiming(std::nullopt);
    vesk::settings::clearOverride("static_origin");
    vesk::settings::clearOverride("stream_user_agent");
    pag::standin::reset();
    foundation::standin::setContainerRoot("");
  }

  // The container holds no file but cached animations, once work still
  // under way (an atomic write's temporary file) is done.
  void expectOnlyCachedAnimations() {
    // The pattern must match the full path and allows no further slash after pag_effects, so a
    // file in a subfolder counts as a stray too. Folders themselves are ignored.
    auto strays = [&] {
      const std::regex cached(".*/Library/Caches/pag_effects/[^/]+\\.pag");
      std::vector<std::string> found;
      for (const auto& entry : fs::recursive_directory_iterator(container_.path())) {
        if (!entry.is_directory() && !std::regex_match(entry.path().string(), cached)) found.push_back(entry.path());
      }
      return found;
    };
    // Keeps the main queue running while it polls and returns at once when there are no strays.
    // The list is then computed again, so that a failure prints the paths left over.
    dispatch::runMainUntil([&] { return strays().empty(); }, std::chrono::seconds(5));
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }

  // A rejection is recorded as a failure but does not end the test; the caller still gets the
  // outcome's value.
  Value call(const std::string& method, jshost::Array args = {}) {
    auto outcome = host_->await("RoredeGiftEffect", method, std::move(args));
    EXPECT_TRUE(outcome.resolved) << method << " rejected";
    return outcome.value;
  }
  // True means that the gift was accepted into the queue. Gifts that later fail to download or
  // unpack also answer true.
  bool play(Dictionary options) { return call("playEffect", {Value(std::move(options))}).asBool(); }
  bool play(const std::string& path) { return play(Dictionary{{"zipPath", path}}); }

  std::string cached(const std::string& key) const {
    return (container_.path() / "Library/Caches/pag_effects" / (key + ".pag")).string();
  }
  bool isCached(const std::string& key) const { return fs::exists(cached(key)); }

  // The one view playing now, waited for.
  std::shared_ptr<pag::PAGView> playingView() {
    // Stays null if nothing plays within kWait, so callers assert on the result before they use
    // it.
    std::shared_ptr<pag::PAGView> found;
    host_->waitFor(
        [&] {
          for (const auto& state : pag::standin::views()) {
            if (state.playing) found = state.view;
          }
          return found != nullptr;
        },
        kWait);
    return found;
  }
  // Empty when nothing plays or the view has no composition, so a comparison with a cache path
  // fails instead of crashing.
  std::string playingFile() {
    auto view = playingView();
    return view && view->composition() ? view->composition()->path() : "";
  }
  std::size_t viewsOnWindow() const { return window_->subviews().size(); }
  // Lets the I/O queue and the main queue finish what they hold.
  void idle(Millis pause = Millis(300)) {
    // The condition is never true, so the full pause passes. Tests call this before they assert
    // that something did not happen.
    host_->waitFor([] { return false; }, pause);
  }
  // Reports the end as the player would, then waits for the view to leave the window. Until then
  // the next gift does not start.
  void endPlayback(const std::shared_ptr<pag::PAGView>& view) {
    pag::standin::finish(view);
    host_->waitFor([&] { return view->superview() == nullptr; }, kWait);
  }

  // 3000 bytes is well above the 1024 that an animation must exceed to be accepted.
  const Bytes kPag = animation(3000);
  vesk::testing::TempFolder container_;
  HttpServer server_;
  // Seconds, moved by hand so that the 30 s repeat window can be tested without waiting. It is
  // atomic so that a read from another thread is no data race.
  std::atomic<double> now_{1'700'000'000.0};
  std::shared_ptr<uikit::UIWindow> window_;
  std::shared_ptr<uikit::UIWindowScene> scene_;
  // Declared last and so destroyed first, while the server and the container still exist.
  std::unique_ptr<vesk::testing::BridgeHarness> host_ = std::make_unique<vesk::testing::BridgeHarness>();
};

TEST(GiftTimingDefaults, AreTheSystemsValues) {
  const GiftTiming timing = GiftTiming::defaults();
  EXPECT_EQ(timing.repeatWindowSeconds, 30);
  EXPECT_EQ(timing.onScreenCap, std::chrono::seconds(15));
  EXPECT_EQ(timing.requestTimeoutSeconds, 25);
  // One second more than the request timeout of 25 s, so a request's own timeout comes before the
  // wait gives up.
  EXPECT_EQ(timing.downloadWait, std::chrono::seconds(26));
}

TEST_F(GiftEffect, RefusesAMissingOrBlankPathAndRecordsNothing) {
  // The path is absent, a number, null or only white space, including the ideographic space U+3000
  // and the line separator U+2028. Four of the five carry the MD5 "ab12", so a key recorded before
  // the path check would show up in the last step.
  const Dictionary cases[] = {
      {},
      {{"zipMd5", "ab12"}},
      {{"zipPath", 7}, {"zipMd5", "ab12"}},
      {{"zipPath", Value()}, {"zipMd5", "ab12"}},
      {{"zipPath", " \n\t\u3000\u2028"}, {"zipMd5", "ab12"}},
  };
  for (const Dictionary& options : cases) {
    SCOPED_TRACE(Value(options).toJson());
    EXPECT_FALSE(play(options));
  }
  EXPECT_EQ(server_.requests().size(), 0u);
  // The key "ab12" was never recorded, so it is no repeat.
  EXPECT_TRUE(play({{"zipPath", "/g.zip"}, {"zipMd5", "AB12"}}));
}

TEST_F(GiftEffect, RefusesTheSameGiftWithinThirtySeconds) {
  const std::string md5 = md5Hex(archiveOf(kPag));
  // Sent in upper case here and in lower case below: the two count as the same key.
  EXPECT_TRUE(play({{"zipPath", "/g.zip"}, {"zipMd5", upper(md5)}}));
  now_ = now_ + 29.9;
  // Another path with the same MD5 is still a repeat, because the MD5 is the key whenever one is
  // given.
  EXPECT_FALSE(play({{"zipPath", "/other.zip"}, {"zipMd5", md5}}));
  now_ = now_ + 0.1;  // 30 s after the first: the refused repeat did not refresh the time
  // At exactly 30 s the gift is no longer a repeat. Had the refusal at 29.9 s been recorded, only
  // 0.1 s would have passed and this would be refused.
  EXPECT_TRUE(play({{"zipPath", "/g.zip"}, {"zipMd5", md5}}));

  // Accepted at once although the same archive was just queued: without an MD5 the key comes from
  // the path, which is a different key.
  EXPECT_TRUE(play("/g.zip"));
  EXPECT_FALSE(play("  /g.zip\n"));  // the trimmed path's digest is the key
  now_ = now_ + 30;
  EXPECT_TRUE(play("/g.zip"));
}

TEST_F(GiftEffect, BuildsTheArchiveUrl) {
  // The origin gets a path of its own, so the targets show which gifts were joined to it.
  vesk::settings::override("static_origin", server_.baseUrl() + "/o");
  EXPECT_TRUE(play(server_.baseUrl() + "/abs.zip"));
  EXPECT_TRUE(play("/g.zip"));
  // The test for an absolute URL is case-sensitive, so this is taken as a path and appended to the
  // origin as it stands.
  EXPECT_TRUE(play("HTTPS://example.invalid/x.zip"));
  EXPECT_TRUE(play("http_gift.zip"));  // passes the "http" test: a relative reference, never fetched
  // Gifts are prepared in order, so the request for this one shows that those before it have been
  // dealt with.
  EXPECT_TRUE(play("/last.zip"));
  // Five gifts are queued but four requests are expected, since "http_gift.zip" makes none. The
  // pause that follows would let an unexpected fifth arrive.
  ASSERT_TRUE(server_.waitForRequests(4, kWait));
  idle();
  std::vector<std::string> targets;
  for (const auto& request : server_.requests()) {
    targets.push_back(request.target);
    EXPECT_EQ(request.header("User-Agent").value_or(""), "GiftAgent/1.0");
  }
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/abs.zip", "/o/g.zip", "/oHTTPS://example.invalid/x.zip", "/o/last.zip"}));
}

TEST_F(GiftEffect, HoldsAtMostTwelveWaitingAndKeepsRefusedKeys) {
  // A body that is not ended keeps the first gift in preparation, so the gifts after it stay in
  // the queue.
  auto held = std::make_shared<PushedBody>();
  server_.queueReply("/g.zip", HttpReply::pushedBody(held));
  ASSERT_TRUE(play({{"zipPath", "/g.zip"}, {"zipMd5", "first"}}));
  ASSERT_TRUE(server_.waitForHits("/g.zip", 1, kWait));  // in preparation: not counted
  // Each gift has its own key, so only the queue's length can cause a refusal.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(play({{"zipPath", "/g.zip"}, {"zipMd5", "w" + std::to_string(i)}}));
  EXPECT_FALSE(play({{"zipPath", "/g.zip"}, {"zipMd5", "thirteenth"}}));
  call("clearQueue");
  // The queue is empty now, so the refusal can come only from the recorded key.
  EXPECT_FALSE(play({{"zipPath", "/g.zip"}, {"zipMd5", "thirteenth"}}));  // recorded although refused
  now_ = now_ + 30;
  EXPECT_TRUE(play({{"zipPath", "/g.zip"}, {"zipMd5", "thirteenth"}}));
  held->end();
}

// Pruning shows only with a clock that steps back: a pruned key is no repeat.
TEST_F(GiftEffect, PrunesOldKeysAboveSixtyFourEntries) {
  server_.setReply("/none.zip", HttpReply::withStatus(404, ""));
  // The queue is emptied each time, so that only the repeat test refuses.
  auto record = [&](const std::string& key) {
    const bool queued = play({{"zipPath", "/none.zip"}, {"zipMd5", key}});
    call("clearQueue");
    return queued;
  };
  const double start = now_;
  // 62 keys at the start, "edge" and "sixty-fourth" make exactly 64 entries, the highest count
  // that is not pruned.
  for (int i = 0; i < 62; ++i) ASSERT_TRUE(record("old" + std::to_string(i)));
  now_ = start + 1;
  ASSERT_TRUE(record("edge"));  // exactly now - 30 at the pruning below
  now_ = start + 31;
  ASSERT_TRUE(record("sixty-fourth"));  // 64 entries: nothing pruned
  // Seen from here "old0" is 5 s old, so it is refused if it is still recorded. At 31 s it would
  // be accepted either way and prove nothing.
  now_ = start + 5;
  EXPECT_FALSE(record("old0"));
  now_ = start + 31;
  ASSERT_TRUE(record("sixty-fifth"));  // 65: the keys older than 30 s go
  now_ = start + 5;
  // At the pruning the 62 old keys were 31 s old and were dropped, while "edge" was exactly 30 s
  // old and stayed. Back at 5 s, "old1" is therefore new and "edge" is a repeat of 4 s.
  EXPECT_TRUE(record("old1"));
  EXPECT_FALSE(record("edge"));
}

TEST_F(GiftEffect, TakesOnlyAnimationsAbove1024BytesFromTheCache) {
  fs::create_directories(container_.path() / "Library/Caches/pag_effects");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the module looks at it.
  std::ofstream(cached(pathKey("/small.zip")), std::ios::binary) << text(animation(1024, 9));
  std::ofstream(cached(pathKey("/enough.zip")), std::ios::binary) << text(animation(1025, 9));
  // Both paths can be fetched, so the hit counts tell a cached gift from a downloaded one.
  for (const char* path : {"/small.zip", "/enough.zip"}) server_.setReply(path, HttpReply::ok(archiveOf(kPag)));

  ASSERT_TRUE(play("/small.zip"));
  auto view = playingView();
  ASSERT_TRUE(view);
  EXPECT_EQ(server_.hits("/small.zip"), 1u);
  // The 1024-byte file was not accepted and the 3000-byte download took its place.
  EXPECT_EQ(fs::file_size(cached(pathKey("/small.zip"))), kPag.size());
  // The second gift could not start while this view is on screen.
  endPlayback(view);
  ASSERT_TRUE(play("/enough.zip"));
  EXPECT_EQ(playingFile(), cached(pathKey("/enough.zip")));
  EXPECT_EQ(server_.hits("/enough.zip"), 0u);
  EXPECT_EQ(fs::file_size(cached(pathKey("/enough.zip"))), 1025u);
}

TEST_F(GiftEffect, OnlyARegularFileCounts) {
  fs::create_directories(container_.path() / "Library/Caches/pag_effects");
  fs::create_directories(container_.path() / "Documents");
  const std::string elsewhere = (container_.path() / "Documents/real.pag").string();
  std::ofstream(elsewhere, std::ios::binary) << text(animation(4000));
  // The target is a valid 4000-byte animation, so a check that followed the link would accept it
  // and fetch nothing.
  fs::create_symlink(elsewhere, cached(pathKey("/g.zip")));
  ASSERT_TRUE(play("/g.zip"));
  EXPECT_EQ(playingFile(), cached(pathKey("/g.zip")));
  EXPECT_EQ(server_.hits("/g.zip"), 1u);
  // The link itself was replaced; what it pointed at is untouched.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cached(pathKey("/g.zip")))));
  EXPECT_EQ(fs::file_size(elsewhere), 4000u);
  // Removed because TearDown accepts no file outside the cache folder.
  fs::remove(elsewhere);
}

// `arrange` sets the reply for "/bad.zip" and may add options to the gift, such as an MD5.
struct SkipCase {
  const char* name;
  std::function<void(HttpServer&, Dictionary&)> arrange;
};

// In every case the bad gift is accepted by `play`, then dropped without a view or a cached file,
// and the good gift queued behind it plays.
TEST_F(GiftEffect, SkipsWhatCannotBeShownAndStartsTheNext) {
  const Bytes good = kPag;
  const SkipCase cases[] = {
      {"an MD5 that does not match",
       [&](HttpServer& s, Dictionary& o) {
         // The archive itself is good, so the MD5 alone can cause the skip.
         s.setReply("/bad.zip", HttpReply::ok(archiveOf(good)));
         o["zipMd5"] = std::string(32, '0');
       }},
      {"an animation of 1024 bytes",
       [](HttpServer& s, Dictionary&) { s.setReply("/bad.zip", HttpReply::ok(archiveOf(animation(1024)))); }},
      {"a key with a slash",
       [&](HttpServer& s, Dictionary& o) {
         s.setReply("/bad.zip", HttpReply::ok(archiveOf(good)));
         // The key becomes a file name, and this one would lead out of the cache folder.
         o["zipMd5"] = "../escape";
       }},
      {"a key with NUL",
       [&](HttpServer& s, Dictionary& o) {
         s.setReply("/bad.zip", HttpReply::ok(archiveOf(good)));
         // The length is given because the string would otherwise end at the NUL: 3 + 1 + 5 = 9
         // bytes.
         o["zipMd5"] = std::string("cut\0short", 9);
       }},
      {"a 404",
       [&](HttpServer& s, Dictionary&) { s.setReply("/bad.zip", HttpReply::withStatus(404, archiveOf(good))); }},
      {"a reply after the wait",
       [&](HttpServer& s, Dictionary&) { s.setReply("/bad.zip", HttpReply::ok(archiveOf(good)).after(Millis(1500))); }},
      {"a cut-short body",
       [&](HttpServer& s, Dictionary&) {
         const std::string body = archiveOf(good);
         s.setReply("/bad.zip", HttpReply::closing(body, body.size() - 100));
       }},
      {"a body over the cap",
       [&](HttpServer& s, Dictionary&) {
         // One byte over 64 MiB, stored without compression so that the archive is really that
         // large when it is sent. The good animation after it shows that the size is what counts.
         ZipArchive big{.entries = {ZipEntry::stored("filler.bin", Bytes((64u << 20) + 1, 'f')),
                                    ZipEntry::deflated("gift.pag", good)}};
         s.setReply("/bad.zip", HttpReply::ok(text(vesk::ziptest::writeZip(big).bytes)));
       }},
      {"a CRC that does not match",
       [&](HttpServer& s, Dictionary&) {
         ZipEntry entry = ZipEntry::deflated("gift.pag", good);
         // One flipped bit in the recorded CRC; the animation's data is intact.
         entry.centralCrc = vesk::ziptest::crc32Of(good) ^ 0x10;
         s.setReply("/bad.zip", HttpReply::ok(text(vesk::ziptest::writeZip({.entries = {entry}}).bytes)));
       }},
  };
  GiftTiming timing;
  timing.onScreenCap = std::chrono::seconds(60);
  // Short enough for the reply delayed by 1500 ms to miss it without slowing the test.
  timing.downloadWait = Millis(400);
  vesk::media::setGiftTiming(timing);
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so its replies and counts start fresh.
    HttpServer server;
    vesk::settings::override("static_origin", server.baseUrl());
    server.setReply("/g.zip", HttpReply::ok(archiveOf(kPag)));
    Dictionary options{{"zipPath", "/bad.zip"}};
    c.arrange(server, options);
    // Moves past the 30 s window, since "/g.zip" is played in every case.
    now_ = now_ + 60;
    ASSERT_TRUE(play(options));
    ASSERT_TRUE(play("/g.zip"));
    auto view = playingView();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->composition()->path(), cached(pathKey("/g.zip")));
    server.waitForRepliesCompleted(2, Millis(3000));  // the late reply too, which must change nothing
    idle();
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(container_.path() / "Library/Caches/pag_effects"))
      files.insert(entry.path().string());
    // Comparing the whole set catches a file left under any name, not just under the bad gift's
    // key.
    EXPECT_EQ(files, std::set<std::string>{cached(pathKey("/g.zip"))});
    endPlayback(view);
    // Otherwise the next case would take the good gift from the cache and make no request for it.
    fs::remove(cached(pathKey("/g.zip")));
  }
}

TEST_F(GiftEffect, RemovesAFileThePlayerRefusesAndFetchesItAgain) {
  pag::standin::refuseLoad(cached(pathKey("/g.zip")));
  ASSERT_TRUE(play("/g.zip"));
  ASSERT_TRUE(server_.waitForHits("/g.zip", 1, kWait));
  // The file is also absent before it is written, so its absence alone proves nothing. The
  // completed reply and the pause after it give the write and the removal time to happen.
  ASSERT_TRUE(host_->waitFor([&] { return !isCached(pathKey("/g.zip")) && server_.repliesCompleted() == 1; }, kWait));
  idle();
  EXPECT_FALSE(isCached(pathKey("/g.zip")));
  EXPECT_EQ(viewsOnWindow(), 0u);

  pag::standin::reset();
  // Set again after the reset, in the same order as in SetUp.
  pag::standin::setPlayLength(std::nullopt);
  now_ = now_ + 30;
  ASSERT_TRUE(play("/g.zip"));
  EXPECT_EQ(playingFile(), cached(pathKey("/g.zip")));
  // The second hit shows that the refused file was not reused.
  EXPECT_EQ(server_.hits("/g.zip"), 2u);
}

TEST_F(GiftEffect, WithoutAKeyWindowCachesButShowsNothing) {
  // The window stays in the scene but is no longer key.
  window_->resignKey();
  ASSERT_TRUE(play("/g.zip"));
  ASSERT_TRUE(host_->waitFor([&] { return isCached(pathKey("/g.zip")); }, kWait));
  idle();
  EXPECT_EQ(viewsOnWindow(), 0u);
  EXPECT_TRUE(pag::standin::views().empty());

  window_->makeKeyAndVisible();
  now_ = now_ + 30;
  ASSERT_TRUE(play("/g.zip"));
  EXPECT_EQ(playingFile(), cached(pathKey("/g.zip")));
  // Still one hit: the gift cached while nothing could be shown is played from the cache.
  EXPECT_EQ(server_.hits("/g.zip"), 1u);
}

TEST_F(GiftEffect, ShowsAClearViewOverTheKeyWindow) {
  struct Case {
    double height;
    double viewHeight;
  };
  // The view is 120 less than the window's height but at least 120: 844 gives 724, while 200 would
  // give 80 and 100 would give -20, so both become 120.
  const Case cases[] = {{844, 724}, {200, 120}, {100, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    window_->setFrame({0, 0, 390, c.height});
    now_ = now_ + 30;
    ASSERT_TRUE(play("/g.zip"));
    auto view = playingView();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->superview(), window_.get());
    EXPECT_EQ(view->frame().x, 0);
    EXPECT_EQ(view->frame().y, 0);
    EXPECT_EQ(view->frame().width, 390);
    EXPECT_EQ(view->frame().height, c.viewHeight);
    EXPECT_EQ(view->backgroundColor(), uikit::UIColor::clear());
    // Touches must reach the content under the effect.
    EXPECT_FALSE(view->isUserInteractionEnabled());
    EXPECT_EQ(view->autoresizingMask(),
              uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight);
    EXPECT_EQ(view->repeatCount(), 1);
    EXPECT_EQ(view->playCount(), 1);
    EXPECT_EQ(view->composition()->path(), cached(pathKey("/g.zip")));
    endPlayback(view);
  }
}

TEST_F(GiftEffect, TheEndRemovesTheViewAndStartsTheNext) {
  server_.setReply("/h.zip", HttpReply::ok(archiveOf(animation(2000, 5))));
  ASSERT_TRUE(play("/g.zip"));
  ASSERT_TRUE(play("/h.zip"));
  auto first = playingView();
  ASSERT_TRUE(first);
  // The second gift is queued but has no view yet.
  EXPECT_EQ(viewsOnWindow(), 1u);
  endPlayback(first);
  EXPECT_EQ(playingFile(), cached(pathKey("/h.zip")));
  EXPECT_EQ(viewsOnWindow(), 1u);
}

TEST_F(GiftEffect, NoAnimationStaysPastTheCap) {
  GiftTiming timing;
  timing.onScreenCap = Millis(300);
  vesk::media::setGiftTiming(timing);
  server_.setReply("/h.zip", HttpReply::ok(archiveOf(animation(2000, 5))));
  ASSERT_TRUE(play("/g.zip"));
  auto first = playingView();
  ASSERT_TRUE(first);
  // No end is reported here, so only the cap can remove the view.
  ASSERT_TRUE(host_->waitFor([&] { return first->superview() == nullptr; }, kWait));
  EXPECT_FALSE(first->isPlaying());

  timing.onScreenCap = std::chrono::seconds(60);
  // Lengthened before the second gift starts, so that its own cap cannot be what removes it.
  vesk::media::setGiftTiming(timing);
  ASSERT_TRUE(play("/h.zip"));
  auto second = playingView();
  ASSERT_TRUE(second);
  // The end belongs to a view that is already gone and must not be taken for the end of the one
  // now playing.
  pag::standin::finish(first);  // the first one's late end
  idle();
  EXPECT_TRUE(second->isPlaying());
  EXPECT_EQ(second->superview(), window_.get());
}

TEST_F(GiftEffect, ClearQueueRemovesTheEffectOnScreenAndStartsNothing) {
  ASSERT_TRUE(play("/g.zip"));
  // The same archive under another key, so it waits in the queue instead of being refused as a
  // repeat.
  ASSERT_TRUE(play({{"zipPath", "/g.zip"}, {"zipMd5", "waiting"}}));
  auto view = playingView();
  ASSERT_TRUE(view);
  EXPECT_TRUE(call("clearQueue").asBool());
  ASSERT_TRUE(host_->waitFor([&] { return view->superview() == nullptr; }, kWait));
  idle();
  EXPECT_EQ(viewsOnWindow(), 0u);
  // One hit means that the waiting gift was dropped before it was fetched.
  EXPECT_EQ(server_.hits("/g.zip"), 1u);
  EXPECT_FALSE(play("/g.zip"));  // recent keys stay
}

TEST_F(GiftEffect, ClearQueueDuringADownloadCachesButShowsNothing) {
  auto held = std::make_shared<PushedBody>();
  server_.queueReply("/g.zip", HttpReply::pushedBody(held));
  ASSERT_TRUE(play("/g.zip"));
  ASSERT_TRUE(server_.waitForHits("/g.zip", 1, kWait));
  EXPECT_TRUE(call("clearQueue").asBool());
  // The body arrives after the clear. The download still finishes and fills the cache, but no view
  // is made.
  held->push(archiveOf(kPag));
  held->end();
  ASSERT_TRUE(host_->waitFor([&] { return isCached(pathKey("/g.zip")); }, kWait));
  idle();
  EXPECT_EQ(viewsOnWindow(), 0u);
  EXPECT_TRUE(pag::standin::views().empty());
}

TEST_F(GiftEffect, ShowsOneAtATime) {
  // Animations now end by themselves after 60 ms, so the queue moves on without the test.
  pag::standin::setPlayLength(Millis(60));
  for (const char* path : {"/a.zip", "/b.zip", "/c.zip"}) {
    // The letter in the path is the seed, which gives each gift different contents.
    server_.setReply(path, HttpReply::ok(archiveOf(animation(1500, static_cast<std::uint8_t>(path[1])))));
    ASSERT_TRUE(play(path));
  }
  std::size_t most = 0;
  ASSERT_TRUE(host_->waitFor(
      [&] {
        most = std::max(most, pag::standin::views().size());
        return isCached(pathKey("/c.zip")) && viewsOnWindow() == 0 && server_.hits("/c.zip") == 1;
      },
      kWait));
  idle();
  EXPECT_EQ(most, 1u);
  EXPECT_EQ(viewsOnWindow(), 0u);
}

TEST_F(GiftEffect, AReleasedModuleDoesNothingMore) {
  auto held = std::make_shared<PushedBody>();
  server_.queueReply("/g.zip", HttpReply::pushedBody(held));
  ASSERT_TRUE(play("/g.zip"));
  ASSERT_TRUE(server_.waitForHits("/g.zip", 1, kWait));
  // Releases the bridge, and the module with it, while the download is still open.
  host_.reset();
  held->push(archiveOf(kPag));
  held->end();
  server_.waitForRepliesCompleted(1, kWait);
  // There is no host left to wait with, so the main queue is run directly for half a second.
  dispatch::runMainUntil([] { return false; }, Millis(500));
  // Unlike after `clearQueue`, the finished download is not even cached.
  EXPECT_FALSE(isCached(pathKey("/g.zip")));
  EXPECT_TRUE(pag::standin::views().empty());
  // TearDown calls the module once more and needs a host.
  host_ = std::make_unique<vesk::testing::BridgeHarness>();
}

}  // namespace
