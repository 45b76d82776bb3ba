// Controls of the AVFoundation stand-in, for tests and the development
// runner: capture access, the media inputs' network limits and trust, the
// export sessions and the player items. A capture-access request that finds
// the status not determined is answered at once when
// foundation::standin::permissionPromptAnswer() says how, and waits for
// answer() otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "avfoundation/AVCaptureDevice.h"
#include "avfoundation/AVPlayerItem.h"

// The audio session's controls.
#include "avfoundation/AVAudioSessionStandIn.h"

namespace avfoundation::standin {

// Capture access. Every status not determined, no request pending.
void reset();
void setStatus(AVMediaType type, AVAuthorizationStatus status);
std::size_t pendingRequests(AVMediaType type);
// The person answers every pending request of that type; the status becomes
// authorized or denied.
void answer(AVMediaType type, bool granted);

// Media inputs: how long a connect, probe or read may stall (30 s unless
// set; zero or less restores it).
void setNetworkStallLimit(std::chrono::milliseconds limit);
// https media trust what URL loading trusts (foundation::standin::trustAuthority);
// verification is never turned off.

// Exports: the next `count` session creations answer none.
void refuseNextExportSessions(int count);
// While held, finished exports wait before running their completion.
void holdExportCompletions(bool hold);
// How many finished exports wait for the hold to end.
int heldExportCompletions();
// Cancels every export that is running.
void cancelRunningExports();

// Player items (declared with AVPlayerItem): setItemStatus,
// setItemCurrentTime, overrideItemDuration (none restores the asset's).

// How many copies of a newly attached video output answer none (1 unless set).
void setVideoOutputEmptyFirstCopies(int count);
// Pixel-buffer copies asked of every video output so far.
std::size_t videoOutputCopies();

// Image generators: the times asked of every generator so far, in order.
std::vector<CMTime> imageGeneratorRequests();
// The next `count` image requests fail, as a frame that cannot be decoded would.
void failNextImageRequests(int count);

// Forgets the copies and requests counted and the failures pending.
void resetMediaCounts();

}  // namespace avfoundation::standin
