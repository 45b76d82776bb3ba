// Controls of the UIKit stand-in, for tests and the development runner: the
// screen and device, encoding and snapshot failures, and presentations.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "uikit/UIDevice.h"
#include "uikit/UIViewController.h"

namespace uikit::standin {

// Every control below back to its default.
void reset();

// The main screen's scale; 3 unless set (0 or less restores 3).
void setScreenScale(double scale);
// A phone unless set.
void setIdiom(UIUserInterfaceIdiom idiom);

// The next pngData or jpegData, of any image, answers none (false: not any more).
void failNextEncoding(bool fail = true);
// While set, drawHierarchy answers false.
void refuseDrawHierarchy(bool refuse);

// Every presentation made, in order, from where; refused ones are not listed.
// Weak, so the log keeps nothing alive.
struct Presentation {
  std::weak_ptr<UIViewController> presenter;
  std::weak_ptr<UIViewController> presented;
  bool animated = false;
};
std::vector<Presentation> presentations();
// While held, presentation completions wait for completePresentations.
void holdPresentations(bool hold);
std::size_t heldPresentations();
// Hands every held completion to the main queue.
void completePresentations();
// Forgets the presentations listed and held, and stops holding.
void resetPresentations();

}  // namespace uikit::standin
