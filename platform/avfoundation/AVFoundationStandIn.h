// Controls of the capture-access stand-in, for tests and the development
// runner: the statuses, and the person's answer to a pending request. A
// request that finds the status not determined is answered at once when
// foundation::standin::permissionPromptAnswer() says how, and waits for
// answer() otherwise.
#pragma once

#include <cstddef>

#include "avfoundation/AVCaptureDevice.h"

namespace avfoundation::standin {

// Every status not determined, no request pending.
void reset();
void setStatus(AVMediaType type, AVAuthorizationStatus status);
std::size_t pendingRequests(AVMediaType type);
// The person answers every pending request of that type; the status becomes
// authorized or denied.
void answer(AVMediaType type, bool granted);

}  // namespace avfoundation::standin
