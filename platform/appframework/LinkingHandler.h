// Stand-in for the host's linking handler, which passes opened URLs and
// continued user activities on to the JavaScript layer. Its answers are set
// through AppFrameworkStandIn.h. Main thread only.
#pragma once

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
};

}  // namespace appframework
