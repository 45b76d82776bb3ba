// Test and development-runner controls of the Foundation stand-in, and
// those shared by the stand-ins: how the person answers the system's
// permission prompts (camera, microphone, notifications, calendar; photos
// and speech as their stand-ins come). Every stand-in with a prompt reads it
// when it would ask.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Date.h"
#include "foundation/ProcessInfo.h"

namespace foundation::standin {

// The container's root folder; empty restores the one from the environment
// (VESK_CONTAINER_ROOT, else $XDG_DATA_HOME/vesk/container, else
// ~/.local/share/vesk/container).
void setContainerRoot(const std::string& path);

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
