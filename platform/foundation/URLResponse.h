// Stand-ins for Foundation's URLResponse (a `data:` URL's answer) and
// HTTPURLResponse. Status codes are not interpreted: a 404 is a response
// like any other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/URL.h"
#include "foundation/URLRequest.h"

namespace foundation {

class URLResponse {
 public:
  URLResponse(URL url, std::string mimeType, std::int64_t expectedContentLength);
  virtual ~URLResponse() = default;

  const URL& url() const { return url_; }
  // Lower case, without parameters; empty when unknown.
  const std::string& mimeType() const { return mimeType_; }
  // -1 when unknown.
  std::int64_t expectedContentLength() const { return expectedContentLength_; }

 private:
  URL url_;
  std::string mimeType_;
  std::int64_t expectedContentLength_;
};

class HTTPURLResponse final : public URLResponse {
 public:
  // `headerLines` as received, repeated names included.
  HTTPURLResponse(URL url, int statusCode, const HTTPHeaderFields& headerLines);

  int statusCode() const { return statusCode_; }
  // One entry per name, in the order names first appear, spelt as first
  // received; the values of a repeated name joined by ", " as Foundation
  // does (so several Set-Cookie lines arrive as one field).
  const HTTPHeaderFields& allHeaderFields() const { return fields_; }
  std::optional<std::string> value(std::string_view field) const;

 private:
  int statusCode_;
  HTTPHeaderFields fields_;
};

// The fields of `lines` with repeated names merged as above.
HTTPHeaderFields mergedHeaderFields(const HTTPHeaderFields& lines);

}  // namespace foundation
