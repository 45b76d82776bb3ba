// The Speech stand-in over pocketsphinx: authorization, which locales have a
// recogniser, real decoding of a real recording, and the scripted recogniser.
#include <gtest/gtest.h>

#include <filesystem>

#include "SpeechFixtures.h"
#include "dispatch/Dispatch.h"
#include "foundation/FoundationStandIn.h"
#include "speech/SpeechStandIn.h"
#include "speech/internal/SphinxDecoder.h"

namespace {

using speech::SFSpeechRecognitionResult;
using speech::SFSpeechRecognizer;
using speech::SFSpeechRecognizerAuthorizationStatus;
using speech::SFSpeechURLRecognitionRequest;
namespace standin = speech::standin;
namespace fs = std::filesystem;

// What the handler received, in order. `onMainThread` starts true and stays so when nothing was
// delivered, so it means something only together with a check on the results.
struct Outcome {
  std::vector<SFSpeechRecognitionResult> results;
  std::optional<foundation::Error> error;
  bool onMainThread = true;
};

class SpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    // The process id keeps test processes running at the same time out of each other's files.
    folder = fs::temp_directory_path() / ("speech-test-" + std::to_string(::getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override {
    standin::reset();
    foundation::standin::setPermissionPromptAnswer(foundation::standin::PromptAnswer::none);
    fs::remove_all(folder);
  }

  // Runs a task and the main queue until the worker is idle and the handler's
  // deliveries have run.
  Outcome recognise(const std::string& locale, const fs::path& file, bool onDevice = true) {
    auto recognizer = SFSpeechRecognizer::make(locale);
    EXPECT_NE(recognizer, nullptr);
    Outcome outcome;
    // The expectation above does not stop the function, so this keeps a missing recogniser from
    // being dereferenced.
    if (!recognizer) return outcome;
    SFSpeechURLRecognitionRequest request(foundation::URL::fileURL(file.string()));
    request.shouldReportPartialResults = false;
    request.requiresOnDeviceRecognition = onDevice;
    // The handler writes to a local by reference, which holds because the two waits below come
    // before the return.
    recognizer->recognitionTask(request, [&outcome](auto result, auto error) {
      // One delivery off the main thread turns the flag false for good.
      outcome.onMainThread = outcome.onMainThread && dispatch::isMainThread();
      if (result) outcome.results.push_back(*result);
      // Results pile up, but a later error replaces an earlier one.
      if (error) outcome.error = error;
    });
    // The order matters: once the worker is idle its deliveries are on the main queue, and only
    // then does draining run them all.
    standin::waitUntilIdle();
    dispatch::drainMain();
    return outcome;
  }

  fs::path folder;
};

TEST_F(SpeechTest, DecodesTheRecordingIntoWordsWithOrderedSegments) {
  auto wav = folder / "goforward.wav";
  speechtest::writeGoForwardWav(wav);
  auto outcome = recognise("en-US", wav);
  ASSERT_FALSE(outcome.error) << outcome.error->description;
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_TRUE(outcome.onMainThread);
  const auto& result = outcome.results.front();
  EXPECT_TRUE(result.isFinal);
  const auto& text = result.bestTranscription.formattedString;
  // Looks for one word rather than the whole sentence, so the test does not depend on the decoder
  // getting each word right.
  EXPECT_NE(text.find("forward"), std::string::npos) << text;
  // A filler dropped without its space would leave two spaces in a row. The next two checks look
  // for marks such as "<s>" and "ten(2)".
  EXPECT_EQ(text.find("  "), std::string::npos);
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_EQ(text.find('('), std::string::npos);
  std::string joined;
  double previousEnd = 0;
  for (const auto& segment : result.bestTranscription.segments) {
    // Segments may touch but not overlap: one at 0.5 lasting 0.25 means the next starts at 0.75 or
    // later.
    EXPECT_GE(segment.timestamp, previousEnd);
    EXPECT_GT(segment.duration, 0);
    previousEnd = segment.timestamp + segment.duration;
    // Rebuilds the text with single spaces, so a segment holding two words' timing or a word
    // without a segment breaks the comparison below.
    joined += (joined.empty() ? "" : " ") + segment.substring;
  }
  EXPECT_EQ(joined, text) << "one segment per word";
  EXPECT_EQ(standin::tasks().size(), 1u);
  EXPECT_TRUE(standin::tasks().front().requiresOnDeviceRecognition);
}

TEST_F(SpeechTest, SilenceAndUnreadableFilesEndWithAnError) {
  auto silent = folder / "silent.wav";
  speechtest::writeSilentWav(silent);
  // Silence is readable audio, so the task runs and ends with an error instead of an empty final
  // result.
  auto quiet = recognise("en-US", silent);
  ASSERT_TRUE(quiet.error);
  EXPECT_EQ(quiet.error->description, "No speech detected");
  EXPECT_EQ(quiet.error->domain, speech::kSpeechErrorDomain);
  EXPECT_TRUE(quiet.results.empty());

  // Only the name says audio; the content is a web page, as a failed download might leave behind.
  auto page = folder / "page.m4a";
  std::ofstream(page) << "<html><body>Not Found</body></html>";
  auto broken = recognise("en-US", page, false);
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.error->code, speech::kSpeechErrorUnreadableAudio);
  EXPECT_TRUE(broken.results.empty());
}

TEST_F(SpeechTest, OnlyUsEnglishHasARecogniserAndOnlyWithItsModel) {
  // The match is exact: another English and even "en_US" with an underscore get no recogniser.
  for (const char* locale : {"zh-CN", "ja-JP", "ko-KR", "en-GB", "en_US"}) {
    EXPECT_EQ(SFSpeechRecognizer::make(locale), nullptr) << locale;
  }
  auto recognizer = SFSpeechRecognizer::make("en-US");
  ASSERT_NE(recognizer, nullptr);
  EXPECT_TRUE(recognizer->isAvailable());
  EXPECT_TRUE(recognizer->supportsOnDeviceRecognition());
  // The switches act on a recogniser that already exists, not just on those made later.
  standin::setRecognizerAvailable(false);
  standin::setSupportsOnDeviceRecognition(false);
  EXPECT_FALSE(recognizer->isAvailable());
  EXPECT_FALSE(recognizer->supportsOnDeviceRecognition());

  standin::setModelFolder((folder / "no-model").string());
  EXPECT_EQ(SFSpeechRecognizer::make("en-US"), nullptr);
  // Refused requests are recorded too: five from the loop and two for "en-US" make seven.
  EXPECT_EQ(standin::requestedLocales().size(), 7u);
  EXPECT_EQ(standin::requestedLocales().back(), "en-US");
}

TEST_F(SpeechTest, AuthorizationIsAnsweredBySettingOrByThePerson) {
  auto ask = [] {
    // Shared ownership, because the handler may run after this lambda has returned. The status is
    // stored before the signal, so a waiter that wakes finds it set.
    auto answered = std::make_shared<std::optional<SFSpeechRecognizerAuthorizationStatus>>();
    auto done = std::make_shared<dispatch::Semaphore>();
    SFSpeechRecognizer::requestAuthorization([answered, done](auto status) {
      *answered = status;
      done->signal();
    });
    return std::make_pair(answered, done);
  };
  auto [held, heldDone] = ask();
  // With no prompt answer configured the request is held until the test answers it.
  EXPECT_EQ(standin::pendingAuthorizationRequests(), 1u);
  standin::answerAuthorization(false);
  ASSERT_TRUE(heldDone->waitFor(std::chrono::seconds(30)));
  // Two steps: the first star reaches the optional, the second its status.
  EXPECT_EQ(**held, SFSpeechRecognizerAuthorizationStatus::denied);
  EXPECT_EQ(standin::pendingAuthorizationRequests(), 0u);

  // The denial above settled the status, so it is put back for the next request to prompt again.
  standin::setAuthorizationStatus(SFSpeechRecognizerAuthorizationStatus::notDetermined);
  foundation::standin::setPermissionPromptAnswer(foundation::standin::PromptAnswer::grant);
  auto [granted, grantedDone] = ask();
  ASSERT_TRUE(grantedDone->waitFor(std::chrono::seconds(30)));
  EXPECT_EQ(**granted, SFSpeechRecognizerAuthorizationStatus::authorized);
  EXPECT_EQ(SFSpeechRecognizer::authorizationStatus(), SFSpeechRecognizerAuthorizationStatus::authorized);

  standin::setAuthorizationStatus(SFSpeechRecognizerAuthorizationStatus::restricted);
  auto [restricted, restrictedDone] = ask();
  ASSERT_TRUE(restrictedDone->waitFor(std::chrono::seconds(30)));
  // The grant setting is still in force, which shows that it does not override a status already
  // determined.
  EXPECT_EQ(**restricted, SFSpeechRecognizerAuthorizationStatus::restricted);
}

TEST_F(SpeechTest, AScriptedRecogniserSendsWhatTheScriptGives) {
  // The script stands in for decoding and sends three deliveries: a partial result, a final one
  // and an error.
  standin::scriptRecognizer("zh-CN", [](const standin::TaskRecord& record, const standin::Send& send) {
    SFSpeechRecognitionResult partial{false, {"ni", {}}};
    SFSpeechRecognitionResult final{true, {record.addsPunctuation ? "你好。" : "你好", {{"你好", 0.5, 0.25}}}};
    send(partial, std::nullopt);
    send(final, std::nullopt);
    send(std::nullopt, foundation::Error{"late", 1, "after the end"});
  });
  // This file is never written. A scripted recogniser works from the script alone, so no audio is
  // needed, nor a model for the locale.
  auto outcome = recognise("zh-CN", folder / "unused.m4a", false);
  ASSERT_EQ(outcome.results.size(), 2u);
  EXPECT_FALSE(outcome.results[0].isFinal);
  EXPECT_TRUE(outcome.results[1].isFinal);
  EXPECT_EQ(outcome.results[1].bestTranscription.segments.front().timestamp, 0.5);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, "late");
  ASSERT_EQ(standin::tasks().size(), 1u);
  EXPECT_EQ(standin::tasks().front().locale, "zh-CN");
  EXPECT_FALSE(standin::tasks().front().requiresOnDeviceRecognition);
}

TEST(SpokenWord, StripsPronunciationMarksAndDropsFillers) {
  struct Row {
    const char* word;
    const char* spoken;
  };
  // A number in brackets marks another pronunciation and is cut off, so "ten(2)" becomes "ten".
  // Sentence marks, silence and noises become empty, which means there is no word to show.
  for (const Row& row : {Row{"forward", "forward"}, Row{"ten(2)", "ten"}, Row{"<s>", ""}, Row{"</s>", ""},
                         Row{"<sil>", ""}, Row{"[NOISE]", ""}, Row{"+breath+", ""}}) {
    EXPECT_EQ(speech::internal::spokenWord(row.word), row.spoken) << row.word;
  }
}

}  // namespace
