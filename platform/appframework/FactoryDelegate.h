// Stand-in for the application framework's factory-delegate base: it tells
// the host's factory where the script bundle is.
#pragma once

#include <memory>
#include <optional>

#include "appframework/GeneratedDependencyProvider.h"
#include "foundation/URL.h"

namespace jshost {
class Bridge;
}

namespace appframework {

class FactoryDelegate {
 public:
  FactoryDelegate() = default;
  virtual ~FactoryDelegate() = default;
  FactoryDelegate(const FactoryDelegate&) = delete;
  FactoryDelegate& operator=(const FactoryDelegate&) = delete;

  // The bundle to run for this bridge; none when there is none.
  virtual std::optional<foundation::URL> bundleURLForBridge(const jshost::Bridge& bridge) = 0;
  virtual std::optional<foundation::URL> defaultBundleURL() = 0;

  std::shared_ptr<GeneratedDependencyProvider> dependencyProvider;
};

}  // namespace appframework
