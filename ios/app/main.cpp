#include <cstdlib>

#include "AppDelegate.h"
#include "uikit/UIApplicationMain.h"

int main(int argc, char* argv[]) {
  std::exit(uikit::UIApplicationMain(argc, argv, nullptr, uikit::runtimeClassName<AppDelegate>()));
}
