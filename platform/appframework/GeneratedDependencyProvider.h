// Stand-in for the host's generated dependency provider: the list of the
// packaged native modules and components the build found. This build
// packages none; the system's own modules register themselves.
#pragma once

#include <string>
#include <vector>

namespace appframework {

class GeneratedDependencyProvider {
 public:
  std::vector<std::string> packagedModuleNames() const { return {}; }
};

}  // namespace appframework
