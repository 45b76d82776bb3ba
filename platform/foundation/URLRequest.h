// Stand-in for Foundation's URLRequest: a URL, a method, a cache policy, a
// time-out and header fields. The body cap is the stand-in's own: the most
// a completion-style data task or a download task takes before it ends
// with "resource exceeds maximum size"; a completion-style data task that
// drops the excess instead keeps the first `bodyCap` bytes and reads the
// rest to the end without keeping it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/URL.h"

namespace foundation {

using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

enum class URLRequestCachePolicy { useProtocolCachePolicy, reloadIgnoringLocalCacheData };

inline constexpr std::size_t kDefaultBodyCap = 32 * 1024 * 1024;

struct URLRequest {
  explicit URLRequest(URL target) : url(std::move(target)) {}

  URL url;
  std::string httpMethod = "GET";
  URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::useProtocolCachePolicy;
  double timeoutInterval = 60;  // seconds
  std::size_t bodyCap = kDefaultBodyCap;
  bool dropsBodyBeyondCap = false;

  // Replaces every field of that name (any case); the fields keep the order
  // they were first set in.
  void setValue(std::string value, std::string_view field);
  std::optional<std::string> value(std::string_view field) const;
  void removeValue(std::string_view field);
  const HTTPHeaderFields& allHTTPHeaderFields() const { return headers_; }

 private:
  HTTPHeaderFields headers_;
};

// Header names compare without regard to ASCII case.
bool sameHeaderName(std::string_view a, std::string_view b);

}  // namespace foundation
