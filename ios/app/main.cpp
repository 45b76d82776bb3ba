#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "AppDelegate.h"
#include "VeskSettings.h"
#include "foundation/FoundationStandIn.h"
#include "mediaplayer/MediaPlayerStandIn.h"
#include "pag/PAGStandIn.h"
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

// "--echo-now-playing" prints every lock-screen publish, for the development runner.
void echoNowPlayingWhenAsked(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--echo-now-playing") mediaplayer::standin::echoPublishes(true);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!answerPermissionPrompts()) return 1;
  // Animations show nowhere here: the player's lines are the only sign of them.
  pag::standin::traceToStandardError(true);
  echoNowPlayingWhenAsked(argc, argv);
  std::exit(uikit::UIApplicationMain(argc, argv, nullptr, uikit::runtimeClassName<AppDelegate>()));
}
