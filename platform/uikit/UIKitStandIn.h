// Controls of the UIKit stand-in, for tests and the development runner: the
// screen and device, encoding and snapshot failures, presentations, the
// feedback generators' and sliders' logs, and the application's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "uikit/UIDevice.h"
#include "uikit/UIViewController.h"

namespace uikit::standin {

// Every control below back to its default.
void reset();

// The main screen's scale; 3 unless set (0 or less restores 3).
void setScreenScale(double scale);
// The main screen's brightness back to 0.5.
void resetScreenBrightness();
// A phone unless set.
void setIdiom(UIUserInterfaceIdiom idiom);

// The next pngData or jpegData, of any image, answers none (false: not any more).
void failNextEncoding(bool fail = true);
// While set, drawHierarchy answers false.
void refuseDrawHierarchy(bool refuse);

// Every presentation made, in order, from where; refused ones are not listed
// (a line on standard error tells of them).
// Weak, so the log keeps nothing alive.
struct Presentation {
  std::weak_ptr<UIViewController> presenter;
  std::weak_ptr<UIViewController> presented;
  bool animated = false;
};
std::vector<Presentation> presentations();
// While held, transitions wait for completePresentations: the presented
// controller is being presented and its completion has not run.
void holdPresentations(bool hold);
std::size_t heldPresentations();
// Ends every held transition and hands its completion to the main queue.
void completePresentations();
// Forgets the presentations listed and held, and stops holding.
void resetPresentations();

// Every fire of a feedback generator, oldest first. `number` counts the
// generators made since the program started; `style` is the impact style or
// notification type ("light", "warning", ...), empty for a selection.
struct FeedbackFire {
  std::uint64_t number = 0;
  std::string kind;  // "impact", "selection" or "notification"
  std::string style;
  bool prepared = false;
  bool onMainThread = false;
};
std::vector<FeedbackFire> feedbackFires();
// Generators alive now.
std::size_t liveFeedbackGenerators();
void resetFeedback();

// What sliders were told, oldest first: "setValue 0.5", "setValue 0.5
// animated" or "setValue 0.5 not animated", "touchUpInside", "valueChanged".
struct SliderCall {
  const void* slider = nullptr;  // identity only
  std::string call;
};
std::vector<SliderCall> sliderCalls();
void resetSliderCalls();

// Forgets the status a previous endApplicationMain recorded, so that a test
// sees only its own application's end. Main thread only.
void resetApplicationMain();

}  // namespace uikit::standin
