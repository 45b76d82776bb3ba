/*
 * Records feedback instead of playing it. The public calls of the three generator kinds all end in
 * logFire, which adds the generator's number and state to a shared log under its mutex. Numbering
 * and the count of live generators are separate atomics, so creating or destroying a generator
 * never takes that lock.
 */
#include "uikit/UIFeedbackGenerator.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "dispatch/Dispatch.h"
#include "uikit/UIKitStandIn.h"

namespace uikit {
namespace {

struct FeedbackLog {
  std::mutex mutex;
  std::vector<standin::FeedbackFire> fires;
};

FeedbackLog& feedbackLog() {
  static auto* log = new FeedbackLog();
  return *log;
}

// Numbers start at 1 and are not reused, which tells apart generators that occupied the same
// address one after the other.
std::atomic<std::uint64_t> gNextNumber{1};
std::atomic<std::size_t> gLiveGenerators{0};

const char* styleName(UIImpactFeedbackStyle style) {
  switch (style) {
    case UIImpactFeedbackStyle::light:
      return "light";
    case UIImpactFeedbackStyle::medium:
      return "medium";
    case UIImpactFeedbackStyle::heavy:
      return "heavy";
    case UIImpactFeedbackStyle::soft:
      return "soft";
    case UIImpactFeedbackStyle::rigid:
      return "rigid";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

const char* typeName(UINotificationFeedbackType type) {
  switch (type) {
    case UINotificationFeedbackType::success:
      return "success";
    case UINotificationFeedbackType::warning:
      return "warning";
    case UINotificationFeedbackType::error:
      return "error";
  }
  return "";
}

}  // namespace

UIFeedbackGenerator::UIFeedbackGenerator() : number_(gNextNumber++) { ++gLiveGenerators; }

UIFeedbackGenerator::~UIFeedbackGenerator() { --gLiveGenerators; }

void UIFeedbackGenerator::logFire(const char* kind, const char* style) const {
  std::lock_guard lock(feedbackLog().mutex);
  // The prepared flag and the thread are taken at the moment of firing. Firing does not clear the
  // flag, so one prepare marks all later fires of that generator.
  feedbackLog().fires.push_back({number_, kind, style, prepared_, dispatch::isMainThread()});
}

void UIImpactFeedbackGenerator::impactOccurred() const { logFire("impact", styleName(style_)); }

void UISelectionFeedbackGenerator::selectionChanged() const { logFire("selection", ""); }

void UINotificationFeedbackGenerator::notificationOccurred(UINotificationFeedbackType type) const {
  logFire("notification", typeName(type));
}

namespace standin {

std::vector<FeedbackFire> feedbackFires() {
  std::lock_guard lock(feedbackLog().mutex);
  return feedbackLog().fires;
}

std::size_t liveFeedbackGenerators() { return gLiveGenerators.load(); }

// Clears the log only; numbering goes on and live generators stay counted.
void resetFeedback() {
  std::lock_guard lock(feedbackLog().mutex);
  feedbackLog().fires.clear();
}

}  // namespace standin
}  // namespace uikit
