// The one containment check for paths that come from JavaScript: whether a
// path lies inside one of the app's folders once "." and ".." are resolved
// and the symbolic links of the part that exists are followed, so that
// neither "../" nor a link can lead out. Callers keep their own rules for
// names and file types on top.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::paths {

// The absolute path (a relative one taken against the working directory)
// with "." and ".." resolved and every link on the way followed, also a link
// to something that does not exist yet. None after 40 links, as the system
// gives up then.
std::optional<std::string> resolve(std::string_view path);

// True when `path`, resolved, lies under `folder`, resolved; the folder
// itself is not inside, and "/a/bc" is not inside "/a/b".
bool isInside(std::string_view path, std::string_view folder);

}  // namespace vesk::paths
