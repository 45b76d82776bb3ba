/*
 * Turns a URLErrorCode into the Error value that URL loading reports. urlError joins the shared
 * domain, the enumerator's number and the fixed text that descriptionOf picks for it.
 */
#include "foundation/URLError.h"

namespace foundation {
namespace {

const char* descriptionOf(URLErrorCode code) {
  switch (code) {
    case URLErrorCode::cancelled:
      return "cancelled";
    case URLErrorCode::timedOut:
      return "The request timed out.";
    case URLErrorCode::unsupportedURL:
      return "unsupported URL";
    case URLErrorCode::cannotFindHost:
      return "A server with the specified hostname could not be found.";
    case URLErrorCode::cannotConnectToHost:
      return "Could not connect to the server.";
    case URLErrorCode::networkConnectionLost:
      return "The network connection was lost.";
    case URLErrorCode::httpTooManyRedirects:
      return "too many HTTP redirects";
    case URLErrorCode::badServerResponse:
      return "bad server response";
    case URLErrorCode::dataLengthExceedsMaximum:
      return "resource exceeds maximum size";
    case URLErrorCode::secureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case URLErrorCode::serverCertificateUntrusted:
      return "The certificate for this server is invalid.";
    case URLErrorCode::cannotCreateFile:
      return "cannot create file";
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer. The switch
  // has no default, so a compiler that warns of unhandled enumerators can point at a new code
  // without a text.
  return "unknown error";
}

}  // namespace

Error urlError(URLErrorCode code) {
  return Error{kNSURLErrorDomain, static_cast<std::int64_t>(code), descriptionOf(code)};
}

}  // namespace foundation
