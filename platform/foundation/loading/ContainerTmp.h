// The container's tmp folder, where download tasks put their files.
#pragma once

#include <string>

namespace foundation::loading {

// `VESK_CONTAINER_ROOT`/tmp (default root: $XDG_DATA_HOME/vesk/container, or
// ~/.local/share/vesk/container), created when missing.
std::string containerTmpFolder();

}  // namespace foundation::loading
