// The URL-loading errors: NSURLErrorDomain with Foundation's codes and texts.
#pragma once

#include <cstdint>

#include "foundation/Error.h"

namespace foundation {

inline constexpr const char* kNSURLErrorDomain = "NSURLErrorDomain";

// The numbers reach callers unchanged as the error's code, so renumbering one changes what they
// compare against. A new enumerator also needs a case in descriptionOf, or its text is "unknown
// error".
enum class URLErrorCode : std::int64_t {
  cancelled = -999,
  timedOut = -1001,
  unsupportedURL = -1002,
  cannotFindHost = -1003,
  cannotConnectToHost = -1004,
  networkConnectionLost = -1005,
  httpTooManyRedirects = -1007,
  badServerResponse = -1011,
  dataLengthExceedsMaximum = -1103,
  secureConnectionFailed = -1200,
  serverCertificateUntrusted = -1202,
  cannotCreateFile = -3000,
};

Error urlError(URLErrorCode code);

}  // namespace foundation
