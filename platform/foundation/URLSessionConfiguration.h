// Stand-in for Foundation's URLSessionConfiguration.
#pragma once

#include <memory>

#include "foundation/HTTPCookieStorage.h"

namespace foundation {

enum class HTTPCookieAcceptPolicy { always, never, onlyFromMainDocumentDomain };

struct URLSessionConfiguration {
  // The shared cookie store.
  static URLSessionConfiguration defaultSessionConfiguration();
  // A cookie store of its own, in memory.
  static URLSessionConfiguration ephemeralSessionConfiguration();

  // Idle time-out, in seconds: the smaller of this and the request's own
  // ends a task that received nothing for that long.
  double timeoutIntervalForRequest = 60;
  // The longest a task may take, in seconds (7 days).
  double timeoutIntervalForResource = 7 * 24 * 3600;
  // None: no cookies are sent or kept.
  std::shared_ptr<HTTPCookieStorage> httpCookieStorage;
  // Every request is a main-document request here, so "only from the main
  // document's domain" accepts what "always" does. With `never`, or without
  // `httpShouldSetCookies`, the store is neither read nor written.
  HTTPCookieAcceptPolicy httpCookieAcceptPolicy = HTTPCookieAcceptPolicy::onlyFromMainDocumentDomain;
  bool httpShouldSetCookies = true;
};

}  // namespace foundation
