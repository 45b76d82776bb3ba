// Controls of the application-framework stand-in, for tests: what the host's
// linking handler answers, and what it received.
#pragma once

#include <vector>

#include "foundation/URL.h"
#include "foundation/UserActivity.h"
#include "uikit/UIApplicationDelegate.h"

namespace appframework::standin {

struct LinkingAnswers {
  bool openURL = false;
  bool continueUserActivity = false;
};

struct LinkingReceived {
  std::vector<foundation::URL> urls;
  std::vector<foundation::UserActivity> activities;
  std::vector<uikit::RestorationHandler> restorationHandlers;
};

// Main thread only. By default the handler handles nothing.
void setLinkingAnswers(LinkingAnswers answers);
const LinkingReceived& linkingReceived();
// Default answers, nothing received.
void resetLinking();

}  // namespace appframework::standin
