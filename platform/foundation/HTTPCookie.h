// Stand-in for Foundation's HTTPCookie, with its reading of the Set-Cookie
// fields of a response (our own parser; libcurl's cookie engine keeps the
// configuration stores).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "foundation/URL.h"
#include "foundation/URLRequest.h"

namespace foundation {

struct HTTPCookie {
  std::string name;
  std::string value;
  // The host for a host-only cookie; "." and the domain for a cookie sent
  // to its subdomains too.
  std::string domain;
  std::string path;
  std::optional<std::chrono::system_clock::time_point> expiresDate;  // none: ends with the session
  bool isSecure = false;
  bool isHTTPOnly = false;

  bool isSessionOnly() const { return !expiresDate; }

  // The cookies set by the Set-Cookie fields (any case) of `headerFields`
  // for `url`. A field may hold several cookies joined by commas, as a
  // response's merged fields do; a comma inside an Expires date does not
  // split. Cookies without a name, or whose Domain does not cover the URL's
  // host, are left out.
  static std::vector<HTTPCookie> cookies(const HTTPHeaderFields& headerFields, const URL& url);
};

}  // namespace foundation
