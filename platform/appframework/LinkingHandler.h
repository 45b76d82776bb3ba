// Stand-in for the host's linking handler, which passes opened URLs and
// continued user activities on to the JavaScript layer. What it answers is
// set by tests; by default it handles nothing. Main thread only.
#pragma once

#include <vector>

#include "foundation/URL.h"
#include "foundation/UserActivity.h"
#include "uikit/UIApplicationDelegate.h"

namespace appframework {

class LinkingHandler {
 public:
  static bool openURL(uikit::UIApplication& application, const foundation::URL& url,
                      const uikit::OpenURLOptions& options);
  static bool continueUserActivity(uikit::UIApplication& application, const foundation::UserActivity& activity,
                                   uikit::RestorationHandler restorationHandler);

  // For tests.
  struct Answers {
    bool openURL = false;
    bool continueUserActivity = false;
  };
  struct Received {
    std::vector<foundation::URL> urls;
    std::vector<foundation::UserActivity> activities;
    std::vector<uikit::RestorationHandler> restorationHandlers;
  };
  static void setAnswers(Answers answers);
  static const Received& received();
  static void reset();
};

}  // namespace appframework
