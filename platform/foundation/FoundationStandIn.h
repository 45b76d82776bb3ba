// Test and development-runner controls of the Foundation stand-in: the
// container and files, URL loading, and how the person answers the system's
// permission prompts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// Trusts this authority (a PEM certificate) for https beside the system's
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

// How the person answers the system's permission prompts (camera and
// microphone access, notifications, calendar, photos and speech). Every
// stand-in with a prompt reads it when it would ask.
enum class PromptAnswer {
  none,   // nobody answers: the request waits for the stand-in's own control
  grant,  // every prompt is allowed
  deny,   // every prompt is refused
};

// Any thread; `none` until set.
void setPermissionPromptAnswer(PromptAnswer answer);
PromptAnswer permissionPromptAnswer();

}  // namespace foundation::standin
