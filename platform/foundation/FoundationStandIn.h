// Test and development-runner controls of the Foundation stand-in.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace foundation::standin
