/*
 * Turns three script calls into haptic feedback on the main queue. Each call first maps its text
 * to a system enum on the calling thread, then queues a block that builds a generator of the
 * matching kind, prepares it and fires it. No generator or setting is kept between calls, so their
 * order does not matter.
 */
#include "device/VeskHapticsModule.h"

#include "dispatch/Dispatch.h"
#include "foundation/Text.h"
#include "jshost/Registry.h"
#include "uikit/UIFeedbackGenerator.h"

namespace vesk::device {
namespace {

using uikit::UIImpactFeedbackStyle;
using uikit::UINotificationFeedbackType;

// Trimming and lower-casing let a text such as " Heavy" followed by a line break match "heavy".
std::string normalised(const std::string& text) {
  return foundation::lowercased(foundation::trimWhitespaceAndNewlines(text));
}

// "light" has no branch: it, an empty text and an unknown one all reach the last return.
UIImpactFeedbackStyle impactStyle(const std::string& text) {
  const std::string style = normalised(text);
  if (style == "medium") return UIImpactFeedbackStyle::medium;
  if (style == "heavy") return UIImpactFeedbackStyle::heavy;
  if (style == "rigid") return UIImpactFeedbackStyle::rigid;
  if (style == "soft") return UIImpactFeedbackStyle::soft;
  return UIImpactFeedbackStyle::light;
}

// As with the impact style, the default also takes "success", empty and unknown texts.
UINotificationFeedbackType notificationType(const std::string& text) {
  const std::string kind = normalised(text);
  if (kind == "warning") return UINotificationFeedbackType::warning;
  if (kind == "error") return UINotificationFeedbackType::error;
  return UINotificationFeedbackType::success;
}

// A generator lives for one block: made, prepared, fired and released.
template <class Generator, class... Args, class Fire>
void playOnMain(Fire fire, Args... args) {
  // Captured by value, because the block runs after the caller's arguments are gone.
  dispatch::mainQueue()->async([=] {
    Generator generator(args...);
    generator.prepare();
    fire(generator);
  });
}

}  // namespace

void VeskHapticsModule::impact(const std::string& style) {
  playOnMain<uikit::UIImpactFeedbackGenerator>([](const auto& generator) { generator.impactOccurred(); },
                                               impactStyle(style));
}

void VeskHapticsModule::selection() {
  playOnMain<uikit::UISelectionFeedbackGenerator>([](const auto& generator) { generator.selectionChanged(); });
}

void VeskHapticsModule::notification(const std::string& kind) {
  // This generator takes its type when it fires, not when it is built, so the type travels inside
  // the fire lambda.
  playOnMain<uikit::UINotificationFeedbackGenerator>(
      [type = notificationType(kind)](const auto& generator) { generator.notificationOccurred(type); });
}

namespace {

const jshost::Binder kBinding{{
    .className = "VeskHapticsModule",
    .create = [] { return std::make_shared<VeskHapticsModule>(); },
    .methods =
        {
            jshost::method("impact:", &VeskHapticsModule::impact),
            jshost::method("selection", &VeskHapticsModule::selection),
            jshost::method("notification:", &VeskHapticsModule::notification),
        },
}};

}  // namespace
}  // namespace vesk::device
