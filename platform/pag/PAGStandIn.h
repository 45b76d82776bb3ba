// Controls of the PAG stand-in, for tests and the development runner: how
// long a play lasts, ending a view's play, refusing files, and the views.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "pag/PAGView.h"

namespace pag::standin {

// The length of one play of any file, for runs started from now on; none
// means a run never ends by itself (tests end it with finish). One second
// at start.
void setPlayLength(std::optional<dispatch::Duration> length);
// Sends the view's end to its listeners on the main queue, whether it is
// playing or not (late ends happen); the view stops playing.
void finish(const std::shared_ptr<PAGView>& view);
// Load answers none for the path from now on.
void refuseLoad(const std::string& path);

struct ViewState {
  std::shared_ptr<PAGView> view;
  std::string compositionPath;  // empty without a composition
  int repeatCount = 0;
  bool playing = false;
  int playCount = 0;
};
// The views alive now, oldest first. Main thread.
std::vector<ViewState> views();

// Prints a line on standard error for each load, play and end, for the app
// (whose animations show nowhere else); off unless set.
void traceToStandardError(bool on);

// Play length back to one second, no path refused, no trace.
void reset();

}  // namespace pag::standin
