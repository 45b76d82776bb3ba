// Controls of the UIKit stand-in, for tests.
#pragma once

namespace uikit::standin {

// Forgets the status a previous endApplicationMain recorded, so that a test
// sees only its own application's end. Main thread only.
void resetApplicationMain();

}  // namespace uikit::standin
