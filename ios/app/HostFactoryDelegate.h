// Tells the host's factory where the script bundle is: the bridge's own
// bundle URL when it has one, else the application resource main.jsbundle.
#pragma once

#include <optional>

#include "appframework/FactoryDelegate.h"

class HostFactoryDelegate : public appframework::FactoryDelegate {
 public:
  std::optional<foundation::URL> bundleURLForBridge(const jshost::Bridge& bridge) override;
  std::optional<foundation::URL> defaultBundleURL() override;
};
