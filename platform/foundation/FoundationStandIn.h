// Test and development-runner controls of the Foundation stand-in: the
// container and files, URL loading, the clock, time zone and system version,
// and how the person answers the system's permission prompts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Date.h"
#include "foundation/ProcessInfo.h"

namespace foundation::standin {

// The container's root folder; empty restores the one from the environment
// (VESK_CONTAINER_ROOT, else $XDG_DATA_HOME/vesk/container, else
// ~/.local/share/vesk/container).
void setContainerRoot(const std::string& path);
// The root in use, for the other stand-ins that keep files in the container.
std::string containerRoot();

// Standard folders the container pretends not to have, for callers' fallbacks.
enum class HiddenFolders { none, applicationSupport, applicationSupportAndCaches };
void setHiddenFolders(HiddenFolders hidden);

// The next copy fails with ENOSPC (640) after writing this many bytes, as a
// full disk would; the copy removes what it made.
void failNextCopyAfter(std::uint64_t bytes);

// Whether a URL was marked excluded from backup (the flag is only recorded).
bool isExcludedFromBackup(const std::string& path);

// Back to the defaults above, with no recorded flags.
void resetFiles();

// URL loading trusts this authority (a PEM certificate) for https beside the system's
// anchors, as a test's loopback authority; no check is ever turned off.
void trustAuthority(const std::string& certificatePem);
void clearTrustedAuthorities();
// What trustAuthority added, for the other stand-ins that open https.
std::vector<std::string> trustedAuthorities();

// The next download task that would hand over a file completes without one
// and without an error.
void endNextDownloadWithoutFile();

// While alive, nothing more runs on the shared session's delegate queue.
class DelegateQueueHold {
 public:
  virtual ~DelegateQueueHold() = default;  // releases the queue
};
std::unique_ptr<DelegateQueueHold> holdSharedSessionDelegateQueue();

// Sessions made and not yet invalidated; the shared session is not counted.
std::size_t liveSessionCount();

// The version ProcessInfo answers; reset gives 26.0.
void setOperatingSystemVersion(OperatingSystemVersion version);
void resetOperatingSystemVersion();

// How the person answers the system's permission prompts (camera and
// microphone access, notifications, calendar, photos and speech). Every
// stand-in with a prompt reads it when it would ask.

// The wall clock: pinned at a moment, then moved only by advanceClock
// (which pins the clock's present moment first when it runs free); unpinned,
// it follows the system's clock again.
void pinClock(Date moment);
void advanceClock(TimeInterval seconds);
void unpinClock();

// The device's current time zone by identifier; empty restores the host's
// zone. Answers false, changing nothing, for an identifier the time zone
// database does not know.
bool setCurrentTimeZone(const std::string& identifier);

// The version ProcessInfo answers; reset gives 26.0.
void setOperatingSystemVersion(OperatingSystemVersion version);
void resetOperatingSystemVersion();

enum class PromptAnswer {
  none,   // nobody answers: the request waits for the stand-in's own control
  grant,  // every prompt is allowed
  deny,   // every prompt is refused
};

// Any thread; `none` until set.
void setPermissionPromptAnswer(PromptAnswer answer);
PromptAnswer permissionPromptAnswer();

}  // namespace foundation::standin
