// Stand-in for the host's generated dependency provider: the list of the
// packaged native modules and components that the build found. This build
// packages none; the system's own modules register themselves.
#pragma once

namespace appframework {

class GeneratedDependencyProvider {};

}  // namespace appframework
