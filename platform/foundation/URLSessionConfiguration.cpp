/*
 * Builds the two stock configurations, which differ only in their cookie store: the shared one, or
 * a new one. Copies of a configuration point to the same store.
 */
#include "foundation/URLSessionConfiguration.h"

namespace foundation {

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() {
  URLSessionConfiguration configuration;
  configuration.httpCookieStorage = HTTPCookieStorage::shared();
  return configuration;
}

URLSessionConfiguration URLSessionConfiguration::ephemeralSessionConfiguration() {
  URLSessionConfiguration configuration;
  configuration.httpCookieStorage = HTTPCookieStorage::make();
  return configuration;
}

}  // namespace foundation
