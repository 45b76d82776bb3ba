/*
 * Chooses the script bundle; when the bridge carries a URL, its parse result is returned as is,
 * without falling back to main.jsbundle.
 */
#include "HostFactoryDelegate.h"

#include "foundation/Bundle.h"
#include "jshost/Bridge.h"

std::optional<foundation::URL> HostFactoryDelegate::bundleURLForBridge(const jshost::Bridge& bridge) {
  if (bridge.bundleURL()) return foundation::URL::parse(*bridge.bundleURL());
  return defaultBundleURL();
}

std::optional<foundation::URL> HostFactoryDelegate::defaultBundleURL() {
  return foundation::Bundle::main().urlForResource("main", "jsbundle");
}
