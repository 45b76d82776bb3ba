// "LocalAsr" through the bridge over the Speech stand-in: real decoding of a
// real recording, the locale table, the rejections in their order, the retry
// with a scripted recogniser, the temporary files, and the fixed answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "AmrFixture.h"
#include "BridgeHarness.h"
#include "SpeechFixtures.h"
#include "TempFolder.h"
#include "avfoundation/AVFoundationStandIn.h"
#include "device/LocalAsrModule.h"
#include "dispatch/Dispatch.h"
#include "foundation/FoundationStandIn.h"
#include "foundation/URL.h"
#include "http/HttpTestServer.h"
#include "speech/SpeechStandIn.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
namespace sp = speech::standin;
using httptest::HttpReply;
using httptest::HttpServer;
using jshost::Dictionary;
using jshost::PromiseOutcome;
using jshost::Value;

constexpr auto kLong = std::chrono::seconds(60);

class LocalAsrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sp::reset();
    foundation::standin::setContainerRoot(container_.path().string());
    // Prompts are granted at once, so most tests get past the permission stage unnoticed; those
    // about the prompt itself switch to no answer.
    foundation::standin::setPermissionPromptAnswer(foundation::standin::PromptAnswer::grant);
    foundation::standin::resetOperatingSystemVersion();
    host_ = std::make_unique<BridgeHarness>();
    // phases() reads what this subscription delivers; a host made later in a test has to subscribe
    // again.
    host_->listen("LocalAsr", "AsrTranscribeProgress");
  }
  void TearDown() override {
    host_.reset();
    // A test that stops early may leave export completions held, which would stall the conversions
    // of the next one.
    avfoundation::standin::holdExportCompletions(false);
    sp::reset();
    foundation::standin::setPermissionPromptAnswer(foundation::standin::PromptAnswer::none);
    foundation::standin::resetOperatingSystemVersion();
    foundation::standin::setContainerRoot("");
  }

  // Language and headers are passed as raw values so that a test can send null, a number or a
  // mixed dictionary. The default "en" leads to US English, the locale these tests have a real
  // model for.
  PromiseOutcome transcribe(const std::string& audioUrl, Value language = "en", Value headers = nullptr) {
    Dictionary options;
    options["language"] = std::move(language);
    return host_->await("LocalAsr", "transcribeLocal", {"", "", audioUrl, std::move(headers), options}, kLong);
  }
  // Keeps the order of arrival, and spans all runs since the last clearEvents.
  std::vector<std::string> phases() const {
    std::vector<std::string> found;
    for (const auto& event : host_->eventsNamed("AsrTranscribeProgress"))
      found.push_back(event.body["phase"].asString());
    return found;
  }
  // Has to match the folder the module uses inside the container; the checks on copies depend on
  // it.
  fs::path tempFolder() const { return container_.path() / "Library" / "Caches" / "vesk_asr_tmp"; }
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> names;
    // The folder may not have been created yet, and iterating over a missing one would throw; no
    // folder simply means no files.
    if (fs::exists(tempFolder()))
      for (const auto& entry : fs::directory_iterator(tempFolder())) names.push_back(entry.path().filename());
    return names;
  }
  fs::path goForward() {
    auto wav = audio_.path() / "goforward.wav";
    // The recording is written on first use and then shared by the later calls of the same test.
    if (!fs::exists(wav)) speechtest::writeGoForwardWav(wav);
    return wav;
  }

  // Sources live in a folder apart from the container, so a user's file and the module's copies
  // cannot be confused.
  TempFolder container_, audio_;
  std::unique_ptr<BridgeHarness> host_;
};

// An empty message means that the text is not compared, for rejections whose wording the test
// leaves open.
void expectRejected(const PromiseOutcome& outcome, const std::string& code, const std::string& message = {}) {
  EXPECT_FALSE(outcome.resolved);
  EXPECT_EQ(outcome.code, code);
  if (!message.empty()) {
    EXPECT_EQ(outcome.message, message);
  }
}

TEST_F(LocalAsrTest, RecognisesARealRecordingInPlace) {
  auto wav = goForward();
  auto before = fs::file_size(wav);
  auto outcome = transcribe(wav.string());
  ASSERT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
  const auto& text = outcome.value["text"].asString();
  EXPECT_NE(text.find("forward"), std::string::npos) << text;
  // The elapsed time is reported as at least 1, however quick the run.
  EXPECT_GE(outcome.value["elapsedMs"].asNumber(), 1);
  EXPECT_EQ(outcome.value["modelId"].asString(), "apple-speech-native");
  // Each segment must have a positive length and start no earlier than the one before it ended;
  // touching segments are allowed.
  double previousEnd = 0;
  ASSERT_FALSE(outcome.value["segments"].asArray().empty());
  for (const auto& segment : outcome.value["segments"].asArray()) {
    EXPECT_LT(segment["startSec"].asNumber(), segment["endSec"].asNumber());
    EXPECT_GE(segment["startSec"].asNumber(), previousEnd);
    previousEnd = segment["endSec"].asNumber();
    EXPECT_NE(text.find(segment["text"].asString()), std::string::npos);
  }
  EXPECT_EQ(fs::file_size(wav), before) << "the source stays";
  // A local file passes through the "downloading" phase as well, although nothing is fetched.
  EXPECT_EQ(phases(), (std::vector<std::string>{"downloading", "transcribing"}));
  // One task means that the on-device attempt succeeded and no second one followed.
  ASSERT_EQ(sp::tasks().size(), 1u);
  EXPECT_FALSE(sp::tasks()[0].shouldReportPartialResults);
  EXPECT_TRUE(sp::tasks()[0].requiresOnDeviceRecognition);
  EXPECT_TRUE(sp::tasks()[0].addsPunctuation);
}

TEST_F(LocalAsrTest, LanguageChoosesTheLocaleAndOnlyUsEnglishHasOne) {
  struct Row {
    Value language;
    const char* locale;
  };
  // Texts are trimmed, including the ideographic space U+3000, and compared without regard to
  // case. Whatever is not in the table ends at zh-CN: null, a number, "fr", and also "en_US" with
  // an underscore and "en-GB".
  const Row rows[] = {
      {nullptr, "zh-CN"},          {42, "zh-CN"},      {"fr", "zh-CN"}, {" EN-US ", "en-US"}, {"en", "en-US"},
      {"\u3000en\u3000", "en-US"}, {"JA-jp", "ja-JP"}, {"ko", "ko-KR"}, {"en_US", "zh-CN"},   {"en-GB", "zh-CN"}};
  for (const Row& row : rows) {
    sp::reset();
    host_->clearEvents();
    auto outcome = transcribe("", row.language);
    ASSERT_EQ(sp::requestedLocales(), std::vector<std::string>{row.locale}) << row.language.asString();
    // With a usable recogniser the run goes on to the link and fails there, after the first event.
    // The other locales stop one stage earlier, so they send no event and carry no error object.
    if (std::string(row.locale) == "en-US") {
      expectRejected(outcome, "E_DOWNLOAD", "无效的音频链接");
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->domain, "LocalAsr");
      EXPECT_EQ(outcome.error->code, -1);
      EXPECT_EQ(phases(), std::vector<std::string>{"downloading"});
    } else {
      expectRejected(outcome, "E_UNAVAILABLE", "当前系统语音识别服务暂不可用");
      EXPECT_FALSE(outcome.error);
      EXPECT_TRUE(phases().empty());
    }
  }
}

TEST_F(LocalAsrTest, PermissionAndRecogniserAreCheckedBeforeAnyEvent) {
  // Both refusals must end the run before a recogniser is even requested, which the empty locale
  // list shows.
  for (auto status : {speech::SFSpeechRecognizerAuthorizationStatus::denied,
                      speech::SFSpeechRecognizerAuthorizationStatus::restricted}) {
    sp::reset();
    sp::setAuthorizationStatus(status);
    auto outcome = transcribe(goForward().string());
    expectRejected(outcome, "E_PERMISSION", "未获得 iOS 语音识别权限，请在系统设置中开启语音识别");
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(sp::requestedLocales().empty());
  }
  sp::reset();
  // From here the prompt waits for the test, so the refusal arrives while the call is already
  // under way.
  foundation::standin::setPermissionPromptAnswer(foundation::standin::PromptAnswer::none);
  auto held = host_->call("LocalAsr", "transcribeLocal", {"", "", goForward().string(), nullptr, Dictionary{}});
  ASSERT_TRUE(host_->waitFor([] { return sp::pendingAuthorizationRequests() == 1; }));
  sp::answerAuthorization(false);
  auto answered = host_->await(held, kLong);
  ASSERT_TRUE(answered);
  expectRejected(*answered, "E_PERMISSION");
  // Permission is now settled, so the following runs fail for the recogniser's sake alone.
  sp::setAuthorizationStatus(speech::SFSpeechRecognizerAuthorizationStatus::authorized);

  sp::setRecognizerAvailable(false);
  expectRejected(transcribe(goForward().string()), "E_UNAVAILABLE");
  sp::setRecognizerAvailable(true);
  // A folder that does not exist leaves the recogniser without a model, which is reported like an
  // unavailable service.
  sp::setModelFolder((audio_.path() / "none").string());
  expectRejected(transcribe(goForward().string()), "E_UNAVAILABLE");
  // The events were never cleared, so this covers every run of the test, including the ones that
  // got past the permission.
  EXPECT_TRUE(phases().empty());
  EXPECT_TRUE(sp::tasks().empty());
}

TEST_F(LocalAsrTest, DownloadFailuresRejectWithTheError) {
  // The space inside the path makes the link invalid, so the run ends without a request.
  expectRejected(transcribe("http://127.0.0.1/a b.m4a"), "E_DOWNLOAD", "无效的音频链接");
  int closedPort;
  {
    // The server ends with this block, which leaves a port number where nobody listens and the
    // connection is refused.
    HttpServer gone;
    closedPort = gone.port();
  }
  auto refused = transcribe("http://127.0.0.1:" + std::to_string(closedPort) + "/a.m4a");
  expectRejected(refused, "E_DOWNLOAD");
  ASSERT_TRUE(refused.error);
  // For a network failure the message is the error's own description, not a fixed text.
  EXPECT_EQ(refused.message, refused.error->description);
  EXPECT_EQ(refused.error->domain, "NSURLErrorDomain");

  HttpServer server;
  // The header announces 300 x 1048576 = 314572800 bytes while the body is a single one, so the
  // refusal rests on the announced length.
  server.setReply("/big.m4a", HttpReply::ok("x").withHeader("Content-Length", std::to_string(300u << 20)));
  auto capped = transcribe(server.baseUrl() + "/big.m4a");
  expectRejected(capped, "E_DOWNLOAD", "resource exceeds maximum size");
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(LocalAsrTest, ABrokenBodyIsTriedTwiceAndSilenceHasNoSpeech) {
  HttpServer server;
  // The status 404 does not fail the download: the page is stored like audio, and only the
  // recogniser turns it down.
  server.setReply("/broken.m4a", HttpReply::withStatus(404, "<html>Not Found</html>").withContentType("text/html"));
  auto broken = transcribe(server.baseUrl() + "/broken.m4a");
  expectRejected(broken, "E_ASR");
  ASSERT_TRUE(broken.error);
  // The first attempt demands on-device recognition and fails, the second drops the demand and
  // fails too.
  ASSERT_EQ(sp::tasks().size(), 2u);
  EXPECT_TRUE(sp::tasks()[0].requiresOnDeviceRecognition);
  EXPECT_FALSE(sp::tasks()[1].requiresOnDeviceRecognition);
  EXPECT_TRUE(tempFiles().empty());

  auto silent = audio_.path() / "silent.wav";
  speechtest::writeSilentWav(silent);
  // Silence can be decoded but holds no words, so it is rejected rather than resolved with no
  // text.
  expectRejected(transcribe(silent.string()), "E_ASR", "No speech detected");
}

TEST_F(LocalAsrTest, RetriesOnceWithoutOnDeviceOnlyAfterAnOnDeviceFailure) {
  struct Row {
    bool onDevice;
    bool firstFails;
    bool retryFails;
    std::size_t attempts;
    bool resolved;
  };
  // A second attempt takes place only if the first ran on the device and failed, and then its
  // result decides: true, true, false gives two attempts and success. Where one attempt is enough,
  // retryFails has no influence.
  const Row rows[] = {{true, false, false, 1, true}, {true, false, true, 1, true},   {true, true, false, 2, true},
                      {true, true, true, 2, false},  {false, false, false, 1, true}, {false, true, false, 1, false},
                      {false, true, true, 1, false}, {false, false, true, 1, true}};
  for (const Row& row : rows) {
    sp::reset();
    sp::setSupportsOnDeviceRecognition(row.onDevice);
    // The counter is shared because the script runs once per attempt and has to know which attempt
    // it is serving.
    auto attempt = std::make_shared<int>(0);
    sp::scriptRecognizer("zh-CN", [row, attempt](const sp::TaskRecord&, const sp::Send& send) {
      // The first run reads 0 and follows firstFails; the counter is then 1, so the next run
      // follows retryFails.
      bool fails = (*attempt)++ == 0 ? row.firstFails : row.retryFails;
      // A partial result must neither settle the promise nor leak into the text.
      send(speech::SFSpeechRecognitionResult{false, {"partial", {}}}, std::nullopt);
      if (fails) {
        send(std::nullopt, foundation::Error{"kLSRErrorDomain", 301, "failed"});
      } else {
        // Segments come as text, start and duration, while the module answers with start and end.
        send(speech::SFSpeechRecognitionResult{true, {"你好世界", {{"你好", 0.5, 0.25}, {"世界", 0.75, 0.5}}}},
             std::nullopt);
      }
      // Answers after the final one must be ignored: they may not change the text, reject the
      // promise or start another attempt.
      send(speech::SFSpeechRecognitionResult{true, {"late", {}}}, std::nullopt);
      send(std::nullopt, foundation::Error{"late", 1, "late"});
    });
    auto outcome = transcribe(goForward().string(), "zh");
    ASSERT_EQ(sp::tasks().size(), row.attempts);
    EXPECT_EQ(sp::tasks()[0].requiresOnDeviceRecognition, row.onDevice);
    if (row.attempts == 2) {
      EXPECT_FALSE(sp::tasks()[1].requiresOnDeviceRecognition);
    }
    ASSERT_EQ(outcome.resolved, row.resolved);
    if (row.resolved) {
      EXPECT_EQ(outcome.value["text"].asString(), "你好世界");
      const auto& segments = outcome.value["segments"].asArray();
      ASSERT_EQ(segments.size(), 2u);
      EXPECT_EQ(segments[1]["startSec"].asNumber(), 0.75);
      // Start 0.75 plus duration 0.5 gives 1.25.
      EXPECT_EQ(segments[1]["endSec"].asNumber(), 1.25);
      EXPECT_EQ(segments[1]["text"].asString(), "世界");
    } else {
      EXPECT_EQ(outcome.code, "E_ASR");
      EXPECT_EQ(outcome.error, (foundation::Error{"kLSRErrorDomain", 301, "failed"}));
    }
  }
}

TEST_F(LocalAsrTest, PunctuationIsAskedForFromVersionSixteen) {
  // The scripted recogniser answers with a final result at once, so only the request's settings
  // matter here.
  sp::scriptRecognizer("zh-CN", [](const sp::TaskRecord&, const sp::Send& send) {
    send(speech::SFSpeechRecognitionResult{true, {"好", {}}}, std::nullopt);
  });
  foundation::standin::setOperatingSystemVersion({16, 0, 0});
  ASSERT_TRUE(transcribe(goForward().string(), "zh").resolved);
  // 15.7 lies just under the boundary, so the request must go out without punctuation and still
  // succeed.
  foundation::standin::setOperatingSystemVersion({15, 7, 0});
  ASSERT_TRUE(transcribe(goForward().string(), "zh").resolved);
  // Both runs are in the same record, the one on 16 first.
  ASSERT_EQ(sp::tasks().size(), 2u);
  EXPECT_TRUE(sp::tasks()[0].addsPunctuation);
  EXPECT_FALSE(sp::tasks()[1].addsPunctuation);
}

TEST_F(LocalAsrTest, RemoteCopiesGetTheirNamesAndAreDeletedAfterwards) {
  HttpServer server;
  // Reads the whole recording once, so that the server can return real audio that decodes.
  auto wavBytes = [&] {
    std::ifstream in(goForward(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  server.setReply("/voice", HttpReply::ok(wavBytes).withContentType("audio/wav"));
  // The number 3 sits beside a text value on purpose: the headers are taken all together or not at
  // all.
  Dictionary headers{{"X-Token", "abc"}, {"X-Count", 3}};
  auto plain = transcribe(server.baseUrl() + "/voice", "en", headers);
  ASSERT_TRUE(plain.resolved) << plain.message;
  ASSERT_FALSE(server.requests().empty());
  EXPECT_FALSE(server.requests().back().header("X-Token")) << "one header that is not text drops them all";

  std::string upper = server.baseUrl();
  // Replaces the four letters of the scheme, so the link differs from the first one only in case.
  upper.replace(0, 4, "HTTP");
  auto shouted = transcribe(upper + "/voice", "en", Dictionary{{"X-Token", "abc"}});
  ASSERT_TRUE(shouted.resolved) << shouted.message;
  EXPECT_EQ(server.requests().back().header("X-Token"), "abc");
  EXPECT_TRUE(tempFiles().empty()) << "copies are deleted whatever the scheme's case";
}

TEST_F(LocalAsrTest, AmrIsConvertedAndOnlyTheCopiesAreDeleted) {
  // The extension is in capitals, so the choice to convert must not depend on case.
  auto amr = audio_.path() / "VOICE.AMR";
  speechtest::writeGoForwardAmr(amr);
  std::ifstream in(amr, std::ios::binary);
  std::string amrBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  HttpServer server;
  server.setReply("/voice.amr", HttpReply::ok(amrBytes).withContentType("audio/amr"));
  // The blanks around the link must be ignored for the download but kept in the events.
  std::string padded = " " + server.baseUrl() + "/voice.amr ";

  // While the recogniser runs, the download and its conversion are there.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto folder = tempFolder();
  sp::scriptRecognizer("en-US", [seen, folder](const sp::TaskRecord&, const sp::Send& send) {
    for (const auto& entry : fs::directory_iterator(folder)) seen->push_back(entry.path().filename());
    send(speech::SFSpeechRecognitionResult{true, {"go", {}}}, std::nullopt);
  });
  ASSERT_TRUE(transcribe(padded).resolved);
  // A folder is listed in no fixed order; sorted, the "amr_" conversion comes before the "asr_"
  // download.
  std::sort(seen->begin(), seen->end());
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_TRUE((*seen)[0].starts_with("amr_") && (*seen)[0].ends_with(".m4a")) << (*seen)[0];
  EXPECT_TRUE((*seen)[1].starts_with("asr_") && (*seen)[1].ends_with(".amr")) << (*seen)[1];
  EXPECT_TRUE(tempFiles().empty());

  // Drops the script too, so the second run decodes the converted audio for real.
  sp::reset();
  host_->clearEvents();
  auto remote = transcribe(padded);
  ASSERT_TRUE(remote.resolved) << remote.message;
  EXPECT_NE(remote.value["text"].asString().find("forward"), std::string::npos) << remote.value["text"].asString();
  // The caller can match events to its call only if the link comes back exactly as it was sent.
  for (const auto& event : host_->eventsNamed("AsrTranscribeProgress"))
    EXPECT_EQ(event.body["audioUrl"].asString(), padded);
  EXPECT_EQ(phases().size(), 2u);
  EXPECT_TRUE(tempFiles().empty());

  auto local = transcribe(amr.string());
  ASSERT_TRUE(local.resolved) << local.message;
  EXPECT_TRUE(fs::exists(amr)) << "the source stays";
  EXPECT_TRUE(tempFiles().empty()) << "its converted copy goes";
}

TEST_F(LocalAsrTest, PrepareAudioForCloudDescribesTheFile) {
  HttpServer server;
  // Ten bytes that are not audio: preparing a file measures and names it but does not decode it,
  // and sizeBytes must be 10.
  server.setReply("/clip.m4a", HttpReply::ok("0123456789"));
  auto outcome = host_->await("LocalAsr", "prepareAudioForCloud", {server.baseUrl() + "/clip.m4a", nullptr}, kLong);
  ASSERT_TRUE(outcome.resolved) << outcome.message;
  std::string path = outcome.value["filePath"].asString();
  EXPECT_EQ(fs::path(path).parent_path(), tempFolder());
  EXPECT_TRUE(outcome.value["fileName"].asString().starts_with("asr_"));
  EXPECT_TRUE(outcome.value["fileName"].asString().ends_with(".m4a"));
  EXPECT_TRUE(outcome.value["fileUri"].asString().starts_with("file://"));
  EXPECT_EQ(outcome.value["mimeType"].asString(), "audio/mp4");
  EXPECT_EQ(outcome.value["sizeBytes"].asNumber(), 10);
  // The fixture is subscribed, so an empty list means that preparing sends no progress at all.
  EXPECT_TRUE(host_->eventsNamed("AsrTranscribeProgress").empty());

  // Decoded, %2F is a slash and %00 a null character. Neither may end up in the file name or move
  // the file to another folder, so these links get the extension .m4a, as does one without any.
  for (const char* oddPath : {"/clip.x%2Fy", "/clip.x%00y", "/noext"}) {
    server.setReply(oddPath, HttpReply::ok("0"));
    auto odd = host_->await("LocalAsr", "prepareAudioForCloud", {server.baseUrl() + oddPath, nullptr}, kLong);
    ASSERT_TRUE(odd.resolved) << oddPath << " " << odd.message;
    EXPECT_TRUE(odd.value["fileName"].asString().ends_with(".m4a"))
        << oddPath << " " << odd.value["fileName"].asString();
    EXPECT_EQ(fs::path(odd.value["filePath"].asString()).parent_path(), tempFolder()) << oddPath;
  }

  // A local file is described where it lies, so the answer holds the caller's own path and no copy
  // is made.
  auto local = host_->await("LocalAsr", "prepareAudioForCloud", {goForward().string(), nullptr}, kLong);
  ASSERT_TRUE(local.resolved);
  EXPECT_EQ(local.value["filePath"].asString(), goForward().string());
  EXPECT_EQ(local.value["sizeBytes"].asNumber(), static_cast<double>(fs::file_size(goForward())));
}

TEST_F(LocalAsrTest, CleanupDeletesOnlyTheModulesOwnFiles) {
  fs::create_directories(tempFolder() / "sub");
  auto own = tempFolder() / "asr_OWN.m4a";
  auto ownByUrl = tempFolder() / "asr_URL.m4a";
  auto outside = audio_.path() / "user.m4a";
  auto link = tempFolder() / "link.m4a";
  for (const auto& file : {own, ownByUrl, outside}) std::ofstream(file) << "audio";
  // A link inside the temporary folder that points to a file outside it.
  fs::create_symlink(outside, link);
  struct Row {
    std::string argument;
    fs::path target;
    bool deleted;
  };
  // Only regular files directly in the module's folder go, whether named by path or by file URL.
  // The folder itself, a subfolder, a link and a file elsewhere stay.
  const Row rows[] = {
      {own.string(), own, true},
      {"file://" + ownByUrl.string(), ownByUrl, true},
      {outside.string(), outside, false},
      {(tempFolder() / ".." / ".." / ".." / ".." / outside.relative_path()).string(), outside, false},
      {(tempFolder() / "sub").string(), tempFolder() / "sub", false},
      {link.string(), link, false},
      {tempFolder().string(), tempFolder(), false},
      {(tempFolder() / "missing.m4a").string(), {}, false},
  };
  for (const Row& row : rows) {
    auto outcome = host_->await("LocalAsr", "cleanupTempFile", {row.argument});
    // The answer is true even when nothing was deleted, so only the file system tells the cases
    // apart.
    EXPECT_TRUE(outcome.resolved && outcome.value == Value(true)) << row.argument;
    // The row for a missing file has an empty target, since there is nothing to look for
    // afterwards.
    if (!row.target.empty()) {
      // symlink_status looks at the link itself; following it would report on the file outside
      // instead.
      EXPECT_EQ(!fs::exists(fs::symlink_status(row.target)), row.deleted) << row.argument;
    }
  }
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(LocalAsrTest, ModelMethodsAnswerFixedValues) {
  auto status = host_->await("LocalAsr", "getPluginStatus");
  ASSERT_TRUE(status.resolved);
  EXPECT_EQ(status.value["installedModels"][0]["id"].asString(), "sensevoice-int8");
  EXPECT_EQ(status.value["installedModels"][1]["id"].asString(), "apple-speech-native");
  EXPECT_EQ(status.value["activeLoadedModel"].asString(), "apple-speech-native");

  // Without a subscriber the download still answers but sends no event, so the same call is made
  // before and after subscribing.
  host_->unlisten("LocalAsr");
  auto silentDownload = host_->await("LocalAsr", "downloadPlugin", {"", "u", "s"});
  EXPECT_EQ(silentDownload.value["id"].asString(), "apple-speech-native");
  EXPECT_TRUE(host_->eventsNamed("AsrPluginProgress").empty()) << "nobody listens";
  host_->listen("LocalAsr", "AsrPluginProgress");
  auto heard = host_->await("LocalAsr", "downloadPlugin", {"", "u", "s"});
  ASSERT_EQ(host_->eventsNamed("AsrPluginProgress").size(), 1u);
  EXPECT_EQ(host_->eventsNamed("AsrPluginProgress")[0].body["modelId"].asString(), "");
  EXPECT_EQ(heard.value["ready"], Value(true));

  // The remaining calls do no work and must still resolve with the agreed shape, so that a caller
  // can read freedBytes without a check.
  EXPECT_EQ(host_->await("LocalAsr", "cancelPluginDownload").value, Value(true));
  EXPECT_EQ(host_->await("LocalAsr", "uninstallPlugin", {"x"}).value["freedBytes"].asNumber(), 0);
  EXPECT_EQ(host_->await("LocalAsr", "clearPartialDownload", {"x"}).value["freedBytes"].asNumber(), 0);
  auto profile = host_->await("LocalAsr", "getDeviceAsrProfile");
  EXPECT_GE(profile.value["cpuCores"].asNumber(), 1);
  EXPECT_EQ(profile.value["abi"].asString(), "arm64");
}

TEST_F(LocalAsrTest, ADownloadWithoutAFileRejectsEmpty) {
  HttpServer server;
  server.setReply("/a.m4a", HttpReply::ok("x"));
  // The next download ends with neither a file nor an error, a case the module has to recognise by
  // itself.
  foundation::standin::endNextDownloadWithoutFile();
  auto outcome = transcribe(server.baseUrl() + "/a.m4a");
  expectRejected(outcome, "E_DOWNLOAD", "音频下载为空");
  ASSERT_TRUE(outcome.error);
  // The code -2 tells an empty download from the invalid link, which has -1 under the same
  // rejection code.
  EXPECT_EQ(outcome.error->code, -2);
}

TEST_F(LocalAsrTest, AFileUrlIsUsedInPlace) {
  auto wav = goForward();
  // The URL form must lead to the same file as the plain path, with no copy made and the source
  // kept.
  auto outcome = transcribe(foundation::URL::fileURL(wav.string()).absoluteString());
  ASSERT_TRUE(outcome.resolved) << outcome.message;
  EXPECT_TRUE(fs::exists(wav));
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(LocalAsrTest, AModuleGoneAtTheAuthorizationAnswerRejectsCancelled) {
  foundation::standin::setPermissionPromptAnswer(foundation::standin::PromptAnswer::none);
  auto held = host_->call("LocalAsr", "transcribeLocal", {"", "", goForward().string(), nullptr, Dictionary{}});
  // The host may go only once the request is really waiting; otherwise the test would not meet the
  // moment it is about.
  ASSERT_TRUE(host_->waitFor([] { return sp::pendingAuthorizationRequests() == 1; }));
  // The promise is shared and outlives the host, so its outcome can still be read below.
  host_.reset();
  sp::answerAuthorization(true);
  // There is no host left to wait through, so the main queue is run directly until the promise
  // settles.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return held->settled(); }, kLong));
  expectRejected(*held->outcome(), "E_CANCELLED", "模块已销毁");
  EXPECT_FALSE(held->outcome()->error);
  // Permission was granted, yet a module that is gone must not go on to ask for a recogniser.
  EXPECT_TRUE(sp::requestedLocales().empty());
}

TEST_F(LocalAsrTest, AModuleGoneAtTheDownloadOrExportAnswerRejectsCancelledAndDeletesTheCopies) {
  HttpServer server;
  auto amr = audio_.path() / "voice.amr";
  speechtest::writeGoForwardAmr(amr);
  std::ifstream in(amr, std::ios::binary);
  std::string amrBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The reply is held back for two seconds, which leaves time to destroy the host while the
  // download is running.
  server.setReply("/slow.amr", HttpReply::ok(amrBytes).after(std::chrono::milliseconds(2000)));
  server.setReply("/voice.amr", HttpReply::ok(amrBytes));
  Dictionary english{{"language", "en"}};

  auto downloading =
      host_->call("LocalAsr", "transcribeLocal", {"", "", server.baseUrl() + "/slow.amr", nullptr, english});
  // Once the server has seen the request, the download is certainly under way.
  ASSERT_TRUE(server.waitForRequests(1, kLong));
  host_.reset();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return downloading->settled(); }, kLong));
  expectRejected(*downloading->outcome(), "E_CANCELLED", "模块已销毁");
  // The reply may still have brought a file after the module was gone, and that copy must not
  // remain.
  EXPECT_TRUE(tempFiles().empty());

  host_ = std::make_unique<BridgeHarness>();
  // Holding the completion stops the run between the finished conversion and the module's reaction
  // to it.
  avfoundation::standin::holdExportCompletions(true);
  auto exporting =
      host_->call("LocalAsr", "transcribeLocal", {"", "", server.baseUrl() + "/voice.amr", nullptr, english});
  // Two files mean that the download and its conversion both exist, so there are two copies to
  // clear away.
  ASSERT_TRUE(host_->waitFor([&] { return tempFiles().size() == 2; }, kLong));
  host_.reset();
  // Released only after the host is gone, so the completion finds no module.
  avfoundation::standin::holdExportCompletions(false);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return exporting->settled(); }, kLong));
  expectRejected(*exporting->outcome(), "E_CANCELLED", "模块已销毁");
  EXPECT_TRUE(tempFiles().empty());
  // Neither of the two runs may reach the recogniser.
  EXPECT_TRUE(sp::tasks().empty());
}

TEST_F(LocalAsrTest, TwoTranscriptionsAtOnceBothFinish) {
  HttpServer server;
  std::ifstream in(goForward(), std::ios::binary);
  server.setReply("/voice.wav",
                  HttpReply::ok(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())));
  Dictionary english{{"language", "en"}};
  // Both calls start before either is awaited, one with a copy to delete and one working on a
  // source in place, so the clean-up of one must not disturb the other.
  auto first = host_->call("LocalAsr", "transcribeLocal", {"", "", server.baseUrl() + "/voice.wav", nullptr, english});
  auto second = host_->call("LocalAsr", "transcribeLocal", {"", "", goForward().string(), nullptr, english});
  for (const auto& promise : {first, second}) {
    auto outcome = host_->await(promise, kLong);
    ASSERT_TRUE(outcome && outcome->resolved);
    EXPECT_NE(outcome->value["text"].asString().find("forward"), std::string::npos);
  }
  EXPECT_TRUE(tempFiles().empty());
}

TEST(LocalAsrProfile, MemoryGivesTheFigures) {
  struct Row {
    std::uint64_t memory;
    double total, avail;
    bool low;
  };
  constexpr std::uint64_t kGiB = 1ull << 30;
  // The total is cut to whole MiB: one byte less than 3 GiB gives 3071. Half of it counts as
  // available, again cut, so 3071 gives 1535, but never less than 512: 768 would give 384 and is
  // raised. Memory counts as low below 3 GiB, and exactly 3 GiB does not.
  for (const Row& row :
       {Row{2 * kGiB, 2048, 1024, true}, Row{3 * kGiB, 3072, 1536, false}, Row{3 * kGiB - 1, 3071, 1535, true},
        Row{6 * kGiB, 6144, 3072, false}, Row{768ull << 20, 768, 512, true}}) {
    auto profile = device::asrDeviceProfile(row.memory, 8);
    EXPECT_EQ(profile["totalRamMb"].asNumber(), row.total) << row.memory;
    EXPECT_EQ(profile["availRamMb"].asNumber(), row.avail) << row.memory;
    EXPECT_EQ(profile["lowMemory"].asBool(), row.low) << row.memory;
    EXPECT_EQ(profile["recommendedTier"].asString(), "sensevoice-int8");
  }
}

TEST(LocalAsrElapsed, IsCutAndNeverBelowOne) {
  // Fractions are dropped, not rounded: 1.9 gives 1 and 2.5 gives 2. Zero is raised to 1.
  for (auto [elapsed, answer] : {std::pair{0.0, 1}, {1.9, 1}, {2.0, 2}, {2.5, 2}}) {
    EXPECT_EQ(device::asrElapsedMs(elapsed), answer) << elapsed;
  }
}

}  // namespace
}  // namespace vesk::testing
