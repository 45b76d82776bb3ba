#include <cstdio>
#include <cstdlib>

#include "AppDelegate.h"
#include "VeskSettings.h"
#include "foundation/FoundationStandIn.h"
#include "photos/PhotosStandIn.h"
#include "uikit/UIApplicationMain.h"

namespace {

// The stand-ins' permission prompts get the answer of the setting, as a
// person would give it.
bool answerPermissionPrompts() {
  std::optional<bool> granted = vesk::settings::permissionPromptsGranted();
  if (!granted) {
    std::fprintf(stderr, "permission_prompt_answer must be grant or deny\n");
    return false;
  }
  foundation::standin::setPermissionPromptAnswer(*granted ? foundation::standin::PromptAnswer::grant
                                                          : foundation::standin::PromptAnswer::deny);
  photos::standin::setPromptAnswer(*granted ? photos::PHAuthorizationStatus::authorized
                                            : photos::PHAuthorizationStatus::denied);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!answerPermissionPrompts()) return 1;
  std::exit(uikit::UIApplicationMain(argc, argv, nullptr, uikit::runtimeClassName<AppDelegate>()));
}
