// The HLS downloader through the bridge, over the real export sessions and
// a loopback HTTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include "MediaModuleFixture.h"
#include "media/HlsDownloaderModule.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using media::HlsDownloaderModule;

constexpr const char* kModule = "HlsDownloader";
constexpr const char* kEvent = "HlsDownloadProgress";
constexpr const char* kCancelled = "下载已取消";
// A tolerance of 0.04 s, with a microsecond for rounding so that a time off by exactly that much
// still passes.
constexpr double kFrame = 0.04 + 1e-6;

// Adds short forms of the module's calls to the shared media fixture, and waits for the moments at
// which a test wants to step in.
class HlsDownloaderTest : public MediaModuleTest {
 protected:
  // Returns the promise without waiting for it, so a test can stop, replace or observe the
  // download while it runs. An empty output leaves the place to the module.
  std::shared_ptr<PendingPromise> download(const std::string& taskId, const std::string& playlist,
                                           const std::string& output = "", Value headers = Value()) {
    return bridge_.call(kModule, "downloadToMp4", {taskId, playlist, output, headers});
  }
  // `method` is cancelDownload, pauseDownload or cleanupTask. The call's own result is not looked
  // at; its effect shows in the download's promise.
  void stop(const std::string& method, const std::string& taskId) { bridge_.call(kModule, method, {taskId}); }

  // Waits until the export has asked for `segment` of the playlist served under `prefix`.
  void waitForSegment(const std::string& path) { ASSERT_TRUE(server_.waitForHits(path, 1, Millis(30000))); }
  // Counts exports that have finished but whose completion is kept back, so
  // holdExportCompletions(true) must be set first.
  bool waitForHeldCompletions(int count) {
    return bridge_.waitFor([&] { return avfoundation::standin::heldExportCompletions() >= count; },
                           std::chrono::seconds(30));
  }
  // No event arrives in the second after this.
  void expectNoLaterEvent() {
    const size_t before = bridge_.eventsNamed(kEvent).size();
    // The condition is never true, so the full 1.1 s pass before the count is compared.
    bridge_.waitFor([] { return false; }, std::chrono::milliseconds(1100));
    EXPECT_EQ(bridge_.eventsNamed(kEvent).size(), before);
  }
};

TEST_F(HlsDownloaderTest, SavesTheStreamAsAnMp4WithItsIndexFirst) {
  server_.serveFolder("/hls/", fixturePath("hls"));
  const Value result = resolvedValue(bridge_.await(download("t", url("/hls/vod.m3u8")), std::chrono::seconds(60)));
  const std::string uri = result["uri"].asString();
  ASSERT_TRUE(uri.starts_with("file://")) << uri;
  const std::string path = pathOfFileUri(uri);
  EXPECT_EQ(path, caches("hls_t.mp4"));
  EXPECT_EQ(result["ext"].asString(), ".mp4");
  EXPECT_EQ(result["sizeBytes"].asNumber(), static_cast<double>(fs::file_size(path)));

  EXPECT_EQ(readBack(path).codecs, (std::vector<std::string>{"h264", "aac"}));
  const std::string bytes = fileBytes(path);
  // With the index ahead of the media data a player can start before it has read the whole file.
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
  for (const StreamTimes& stream : streamTimes(path)) {
    SCOPED_TRACE(stream.codec);
    EXPECT_NEAR(stream.start, 0, kFrame);  // the MPEG-TS start offset is gone
    // Only the video stream is held to the 6 s; the audio stream is checked for its start alone.
    if (stream.video) {
      EXPECT_NEAR(stream.duration, 6.0, kFrame);
    }
  }
}

TEST_F(HlsDownloaderTest, AMultivariantPlaylistGivesItsHighestBandwidthVariantOnly) {
  const Value result = resolvedValue(bridge_.await(download("m", url("/media/master.m3u8")), std::chrono::seconds(60)));
  auto streams = streamTimes(pathOfFileUri(result["uri"].asString()));
  // One video and one audio stream: nothing of a second variant was added to the file.
  ASSERT_EQ(streams.size(), 2u);
  auto video = videoTimes(pathOfFileUri(result["uri"].asString()));
  ASSERT_TRUE(video.has_value());
  // The width tells which variant was taken.
  EXPECT_EQ(video->width, 640);
  EXPECT_NEAR(video->duration, 6.0, kFrame);
  // The other variant's first segment was not even requested.
  EXPECT_EQ(server_.hits("/media/hls/seg0.ts"), 0u);
}

TEST_F(HlsDownloaderTest, HeadersGoToEveryRequestUnlessOneIsNotText) {
  server_.serveFolder("/hls/", fixturePath("hls"));
  struct Case {
    Dictionary headers;
    bool sent;
  };
  // In the second case the number 5 is not text, and the whole set is dropped: the valid
  // X-Fan-Token is not sent either.
  const Case cases[] = {
      {{{"X-Fan-Token", "abc"}, {"Referer", "https://example.invalid/"}}, true},
      {{{"X-Fan-Token", "abc"}, {"X-Count", 5}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // The server's list keeps growing over both cases, so each case looks only at the requests
    // from this index on.
    const size_t before = server_.requests().size();
    resolvedValue(bridge_.await(download("h", url("/hls/vod.m3u8"), "", c.headers), std::chrono::seconds(60)));
    auto requests = server_.requests();
    ASSERT_GE(requests.size() - before, 4u);  // the playlist and three segments
    for (size_t i = before; i < requests.size(); ++i) {
      SCOPED_TRACE(requests[i].target);
      EXPECT_EQ(requests[i].header("X-Fan-Token").has_value(), c.sent);
      EXPECT_EQ(requests[i].header("Referer").has_value(), c.sent);
      EXPECT_FALSE(requests[i].header("X-Count"));
    }
  }
}

TEST_F(HlsDownloaderTest, ProgressRisesToTheLastEventAndStopsWithThePromise) {
  // Slow segments stretch the export so that progress events come before its end.
  serveSlowHls("/slow/", Millis(700));
  bridge_.listen(kModule, kEvent);
  auto promise = download("p", url("/slow/vod.m3u8"));
  const Value result = resolvedValue(bridge_.await(promise, std::chrono::seconds(60)));
  // The promise has settled by now, so an event in this time would be one too many.
  expectNoLaterEvent();

  auto events = bridge_.eventsNamed(kEvent);
  ASSERT_GE(events.size(), 3u);  // ticks over about two seconds, and the last event
  double previous = 0;
  for (const RecordedEvent& event : events) {
    SCOPED_TRACE(event.body.toJson());
    const double progress = event.body["progress"].asNumber();
    const double written = event.body["downloadedBytes"].asNumber();
    EXPECT_EQ(event.body["id"].asString(), "p");
    EXPECT_GE(progress, previous);
    previous = progress;
    // The expected total is worked out from the event's own numbers: 1000 bytes at 0.5 give 2000.
    // Up to 0.01 it is 0, since so small a share gives no usable estimate.
    const double total = progress > 0.01 ? std::trunc(written / progress) : 0;
    EXPECT_EQ(event.body["totalBytes"].asNumber(), total);
  }
  const Value& last = events.back().body;
  // The last event reports the finished file: progress is exactly 1, and both byte counts equal
  // the size in the result.
  EXPECT_EQ(last["progress"].asNumber(), 1.0);
  EXPECT_EQ(last["downloadedBytes"].asNumber(), result["sizeBytes"].asNumber());
  EXPECT_EQ(last["totalBytes"].asNumber(), result["sizeBytes"].asNumber());
}

TEST_F(HlsDownloaderTest, ProgressBodyEstimatesTheTotal) {
  struct Case {
    float progress;
    std::int64_t size;
    double totalBytes;
    double sent;
  };
  // The total is divided by the raw progress and cut to a whole number, while the progress sent is
  // limited to 0 to 1. So 500 bytes at 1.2 give 416 and not 500, with 1.0 sent, and -0.1 gives a
  // total of 0 with 0.0 sent.
  const Case cases[] = {
      {0.005f, 1000, 0, 0.005f}, {0.01f, 1000, 0, 0.01f},  // 0.01f is just below 0.01 as a double
      {0.5f, 1000, 2000, 0.5},   {1.2f, 500, 416, 1.0},   {-0.1f, 1000, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    // Called directly on the class: no module, export or server takes part.
    Dictionary body = HlsDownloaderModule::progressBody("id", c.size, c.progress);
    EXPECT_EQ(body["id"].asString(), "id");
    EXPECT_EQ(body["downloadedBytes"].asNumber(), c.size);
    EXPECT_EQ(body["totalBytes"].asNumber(), c.totalBytes);
    EXPECT_EQ(body["progress"].asNumber(), c.sent);
  }
}

TEST_F(HlsDownloaderTest, OutputLocations) {
  server_.serveFolder("/hls/", fixturePath("hls"));
  fs::create_directories(inContainer("Documents/Downloads"));
  // The last task id, put into the file name unchanged, would lead from the caches folder up to
  // exactly this file. It exists beforehand so that overwriting it would show.
  const std::string saved = inContainer("Documents/Downloads/x.mp4");
  std::ofstream(saved) << "the user's file";
  struct Case {
    std::string taskId;
    std::string output;
    std::string written;
  };
  // White space around the output is trimmed, another extension such as .MOV is replaced, a
  // missing one is added, and .Mp4 is kept in its own case. A file URI has its percent escapes
  // decoded. In a task id each slash becomes an underscore, so the name stays within the caches
  // folder.
  const Case cases[] = {
      {"t1", "", caches("hls_t1.mp4")},
      {"t2", "  " + inContainer("Documents/v/x.MOV") + "\n", inContainer("Documents/v/x.mp4")},
      {"t3", inContainer("Documents/x.Mp4"), inContainer("Documents/x.Mp4")},
      {"t4", inContainer("Documents/y"), inContainer("Documents/y.mp4")},
      {"t5", "file://" + inContainer("Documents/a%20b.mp4"), inContainer("Documents/a b.mp4")},
      {"/../../../Documents/Downloads/x", "", caches("hls__.._.._.._Documents_Downloads_x.mp4")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taskId + " " + c.output);
    const Value result =
        resolvedValue(bridge_.await(download(c.taskId, url("/hls/vod.m3u8"), c.output), std::chrono::seconds(60)));
    EXPECT_EQ(pathOfFileUri(result["uri"].asString()), c.written);
    EXPECT_NEAR(readBack(c.written).duration, 6.0, 0.1);
  }
  // The file that the last task id points at was not touched.
  EXPECT_EQ(fileBytes(saved), "the user's file");
}

TEST_F(HlsDownloaderTest, OutputsOutsideTheContainerAreRefusedBeforeAnythingChanges) {
  serveSlowHls("/slow/", Millis(300));
  // A valid second download under this id would cancel the first, so the bad outputs below must be
  // refused before that happens.
  auto running = download("same", url("/slow/vod.m3u8"));
  TempFolder outside;
  // The text begins with the container's path, but the two steps up end beside the container. A
  // comparison of prefixes alone would let it pass.
  const std::string escape = inContainer("Documents/../../escape/x.mp4");
  const std::string cases[] = {
      (outside.path() / "x.mp4").string(),
      escape,
      "relative/x.mp4",
      "file://a b.mp4",
  };
  for (const std::string& output : cases) {
    SCOPED_TRACE(output);
    expectRejected(bridge_.await(download("same", url("/media/hls/vod.m3u8"), output)), "E_HLS", "HLS 下载导出失败");
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(container_.path().parent_path() / "escape"));
  // A relative output would otherwise land in the working directory of the test.
  EXPECT_FALSE(fs::exists("relative"));
  // The download that runs under that id goes on.
  resolvedValue(bridge_.await(running, std::chrono::seconds(60)));
}

TEST_F(HlsDownloaderTest, FolderAtTheOutputFailsAndStays) {
  server_.serveFolder("/hls/", fixturePath("hls"));
  // A folder that is not empty stands where the file should go. The download must fail without
  // replacing or emptying it.
  fs::create_directories(inContainer("Documents/clip.mp4"));
  std::ofstream(inContainer("Documents/clip.mp4/inside")) << "kept";
  auto outcome =
      bridge_.await(download("d", url("/hls/vod.m3u8"), inContainer("Documents/clip.mp4")), std::chrono::seconds(60));
  // An outcome is missing if the promise did not settle in time, so this comes before it is read.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->code, "E_HLS");
  EXPECT_TRUE(outcome->error.has_value());
  EXPECT_EQ(fileBytes(inContainer("Documents/clip.mp4/inside")), "kept");
}

TEST_F(HlsDownloaderTest, FailuresRejectOnceAndLeaveNoFile) {
  TempFolder canaryFolder;
  const std::string canary = (canaryFolder.path() / "canary.ts").string();
  // A reader would block on the FIFO: an export that settles never opened it.
  ASSERT_EQ(::mkfifo(canary.c_str(), 0600), 0);
  std::string playlist = fileBytes(fixturePath("hls/vod.m3u8"));
  std::string fileSegment = playlist;
  // Replaces the 7 characters of "seg0.ts" with a file URL, so a playlist fetched over HTTP names
  // a local file as its first segment.
  fileSegment.replace(fileSegment.find("seg0.ts"), 7, "file://" + canary);
  server_.setReply("/file/vod.m3u8", HttpReply::ok(fileSegment));
  server_.serveFolder("/hole/", fixturePath("hls"));
  // Replaces one path of the folder served above; the other segments still arrive.
  server_.setReply("/hole/seg1.ts", HttpReply::withStatus(404, ""));
  server_.serveFolder("/reset/", fixturePath("hls"));
  server_.setReply("/reset/seg1.ts", HttpReply::resetting(fileBytes(fixturePath("hls/seg1.ts")), 30000));
  server_.serveFolder("/stall/", fixturePath("hls"));
  server_.setReply("/stall/seg1.ts", HttpReply::stalling(fileBytes(fixturePath("hls/seg1.ts")), 30000));
  // Shortened so that the stalled segment fails soon. The expected message below quotes this
  // number.
  avfoundation::standin::setNetworkStallLimit(Millis(2000));

  struct Case {
    std::string name;
    std::string playlist;
    std::string code;
    std::string message;  // empty: a part of the export error's description in `cause`
    std::string cause;
    bool refuseSession = false;
  };
  const Case cases[] = {
      {"empty", "", "E_PARAM", "无效的 HLS 链接", ""},
      {"not a URL", "http://a b", "E_PARAM", "无效的 HLS 链接", ""},
      {"no session", url("/media/hls/vod.m3u8"), "E_EXPORT", "无法初始化 HLS 导出器", "", true},
      {"404 playlist", url("/missing.m3u8"), "E_HLS", "", "HTTP 404"},
      {"404 segment", url("/hole/vod.m3u8"), "E_HLS", "", "seg1.ts failed: HTTP 404"},
      {"reset", url("/reset/vod.m3u8"), "E_HLS", "", "seg1.ts"},
      {"stall", url("/stall/vod.m3u8"), "E_HLS", "", "stalled for longer than 2000 ms"},
      {"live", url("/media/hls/live.m3u8"), "E_HLS", "", "live streams cannot be exported"},
      {"file segment", url("/file/vod.m3u8"), "E_HLS", "", "non-HTTP URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refuses just the next session, so it is set right before the download that is to meet it.
    if (c.refuseSession) avfoundation::standin::refuseNextExportSessions(1);
    // The case's name is the task id, so the name of the output file is known for the check at the
    // end.
    auto promise = download(c.name, c.playlist);
    auto outcome = bridge_.await(promise, std::chrono::seconds(60));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->resolved);
    EXPECT_EQ(outcome->code, c.code);
    // There are two kinds of failure. One raised by the export passes on the error and uses its
    // description as the message; one raised by the module has a fixed message and no error.
    if (c.message.empty()) {
      EXPECT_NE(outcome->message.find(c.cause), std::string::npos) << outcome->message;
      ASSERT_TRUE(outcome->error.has_value());
      EXPECT_EQ(outcome->error->description, outcome->message);
    } else {
      EXPECT_EQ(outcome->message, c.message);
      EXPECT_FALSE(outcome->error.has_value());
    }
    // Lets late callbacks run first, so that a second settlement would be counted.
    bridge_.settle();
    EXPECT_EQ(promise->settleCount(), 1);
    EXPECT_FALSE(fs::exists(caches("hls_" + c.name + ".mp4")));
  }
}

TEST_F(HlsDownloaderTest, PauseDuringTheExportCancelsAndRemovesThePartialFile) {
  server_.serveFolder("/hls/", fixturePath("hls"));
  // The last segment is requested but not answered, which keeps the export open until it is
  // paused.
  server_.setReply("/hls/seg2.ts", HttpReply::silent());
  bridge_.listen(kModule, kEvent);
  auto promise = download("p", url("/hls/vod.m3u8"));
  waitForSegment("/hls/seg2.ts");
  // Waits for the partial file to exist; without this the check that it is gone could pass for a
  // file that was not yet written.
  ASSERT_TRUE(bridge_.waitFor([&] { return fs::exists(caches("hls_p.mp4")); }));
  stop("pauseDownload", "p");
  expectRejected(bridge_.await(promise), "E_CANCELLED", kCancelled);
  // Checked right after the rejection: the file is removed before the promise settles.
  EXPECT_FALSE(fs::exists(caches("hls_p.mp4")));
  expectNoLaterEvent();
}

TEST_F(HlsDownloaderTest, StopsOfIdsThatDoNotRunChangeNothing) {
  server_.serveFolder("/hls/", fixturePath("hls"));
  // None of these ids runs yet. A stop that was remembered for later would cancel the download
  // below.
  for (const char* method : {"cancelDownload", "pauseDownload", "cleanupTask"}) stop(method, "later");
  bridge_.settle();
  resolvedValue(bridge_.await(download("later", url("/hls/vod.m3u8")), std::chrono::seconds(60)));
}

TEST_F(HlsDownloaderTest, ASecondDownloadOfTheIdReplacesTheFirst) {
  serveSlowHls("/slow/", Millis(300));
  auto first = download("same", url("/slow/vod.m3u8"));
  // The first download has to be really under way, so that the second replaces a running export.
  ASSERT_TRUE(server_.waitForHits("/slow/seg0.ts", 1, Millis(30000)));
  auto second = download("same", url("/slow/vod.m3u8"));
  expectRejected(bridge_.await(first, std::chrono::seconds(60)), "E_CANCELLED", kCancelled);
  const Value result = resolvedValue(bridge_.await(second, std::chrono::seconds(60)));
  // Both downloads write to the same default path, so the cleanup of the first must not harm the
  // file of the second.
  EXPECT_NEAR(videoTimes(pathOfFileUri(result["uri"].asString()))->duration, 6.0, kFrame);
}

TEST_F(HlsDownloaderTest, OrderingsAtTheEndOfAnExport) {
  server_.serveFolder("/hls/", fixturePath("hls"));
  // Exports run to their end, but their completions are kept back, which opens the gap between a
  // finished file and a settled promise.
  avfoundation::standin::holdExportCompletions(true);

  {
    SCOPED_TRACE("a stop while a completed export waits for its completion");
    auto promise = download("stop", url("/hls/vod.m3u8"));
    ASSERT_TRUE(waitForHeldCompletions(1));
    stop("cancelDownload", "stop");
    // Lets the stop be handled before the completion is released, which fixes the order under
    // test.
    bridge_.settle();
    avfoundation::standin::holdExportCompletions(false);
    // The stop wins although the export had already succeeded: the promise is rejected and the
    // finished file is removed.
    expectRejected(bridge_.await(promise), "E_CANCELLED", kCancelled);
    EXPECT_FALSE(fs::exists(caches("hls_stop.mp4")));
  }
  {
    SCOPED_TRACE("a second download of the id while the first's completion waits");
    avfoundation::standin::holdExportCompletions(true);
    // Separate outputs, so that what happens to the first file can be seen on its own.
    const std::string firstOutput = inContainer("Documents/first.mp4");
    auto first = download("again", url("/hls/vod.m3u8"), firstOutput);
    ASSERT_TRUE(waitForHeldCompletions(1));
    auto second = download("again", url("/hls/vod.m3u8"), inContainer("Documents/second.mp4"));
    // Two held completions mean that both exports have finished while neither promise has been
    // settled by its export.
    ASSERT_TRUE(waitForHeldCompletions(2));
    avfoundation::standin::holdExportCompletions(false);
    expectRejected(bridge_.await(first), "E_CANCELLED", kCancelled);
    resolvedValue(bridge_.await(second));
    // Being replaced differs from being stopped: the promise is rejected, but the file that was
    // already complete stays.
    EXPECT_NEAR(readBack(firstOutput).duration, 6.0, 0.1);  // kept
  }
  {
    SCOPED_TRACE("a module made by hand, released during the export");
    avfoundation::standin::holdExportCompletions(true);
    // Made outside the bridge so that the test holds the one strong reference it knows of and can
    // release the module itself.
    auto module = std::make_shared<HlsDownloaderModule>();
    std::weak_ptr<HlsDownloaderModule> weak = module;
    // Shared with the callback, which may run on another thread and after the module is gone; the
    // mutex guards it.
    auto settled = std::make_shared<std::optional<PromiseOutcome>>();
    auto mutex = std::make_shared<std::mutex>();
    auto [resolve, reject] = jshost::makePromise([settled, mutex](PromiseOutcome outcome) {
      std::lock_guard lock(*mutex);
      *settled = std::move(outcome);
    });
    auto outcome = [&] {
      std::lock_guard lock(*mutex);
      return *settled;
    };
    // Turns on progress events, so that the release also has to cope with running ticks.
    module->startObserving();
    module->downloadToMp4("hand", url("/hls/vod.m3u8"), "", {}, resolve, reject);
    ASSERT_TRUE(waitForHeldCompletions(1));
    module.reset();
    EXPECT_TRUE(weak.expired());  // neither the ticks nor the export keep it
    avfoundation::standin::holdExportCompletions(false);
    ASSERT_TRUE(bridge_.waitFor([&] { return outcome().has_value(); }, std::chrono::seconds(30)));
    // The code is the same as for a stop, but the message says that the module was destroyed.
    expectRejected(outcome(), "E_CANCELLED", "模块已销毁");
    EXPECT_FALSE(fs::exists(caches("hls_hand.mp4")));
  }
}

TEST_F(HlsDownloaderTest, WithoutListenersNoEventsAndThePromiseSettles) {
  serveSlowHls("/slow/", Millis(500));
  bridge_.listen(kModule, kEvent);
  // Listening and then leaving again checks that the module stops sending, not merely that it has
  // not started.
  bridge_.unlisten(kModule);
  // The slow segments leave time for ticks, so the empty event list below means something.
  resolvedValue(bridge_.await(download("quiet", url("/slow/vod.m3u8")), std::chrono::seconds(60)));
  EXPECT_TRUE(bridge_.eventsNamed(kEvent).empty());
}

}  // namespace
}  // namespace vesk::testing
