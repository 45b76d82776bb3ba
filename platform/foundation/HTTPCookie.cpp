/*
 * Reads the Set-Cookie fields of a response into HTTPCookie values. HTTPCookie::cookies picks the
 * fields, cookieTexts cuts a merged field into one text per cookie, and parseCookie takes the name
 * and value before it hands each attribute to applyAttribute. A cookie starts with the URL's host
 * and folder as domain and path, which its attributes may then replace. An unusable cookie is
 * dropped alone, and reading goes on with the next. The string views in between point into the
 * caller's header fields; only the finished cookies own their text.
 */
#include "foundation/HTTPCookie.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <ctime>
#include <string_view>

namespace foundation {
namespace {

std::string_view trimmed(std::string_view text) {
  auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char above 127 can have, hence the
  // cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A comma starts another cookie when a name and "=" follow it before any
// ";" or ",".
bool startsCookie(std::string_view rest) {
  std::size_t at = rest.find_first_not_of(" \t");
  if (at == std::string_view::npos) return false;
  // After "a=1," the rest " b=2" meets "=" first and starts a cookie. After "Expires=Wed," the
  // rest " 21 Oct 2015 07:28:00 GMT; Path=/" meets ";" first, so the date stays whole.
  std::size_t stop = rest.find_first_of(";,=", at);
  return stop != std::string_view::npos && stop > at && rest[stop] == '=';
}

std::vector<std::string_view> cookieTexts(std::string_view field) {
  std::vector<std::string_view> texts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == ',' && startsCookie(field.substr(i + 1))) {
      texts.push_back(field.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece has no comma after it. An empty field gives one empty text, which parseCookie
  // rejects for want of "=".
  texts.push_back(field.substr(start));
  return texts;
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  // Tried in order, the first full match wins. A year such as 2015 in a dashed date fails the %y
  // format, which reads only "20", and is taken by the %Y format after it.
  static constexpr const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S", "%A, %d-%b-%y %H:%M:%S", "%a, %d-%b-%Y %H:%M:%S",
                                             "%a %b %d %H:%M:%S %Y"};
  std::string date(text);
  for (const char* format : kFormats) {
    std::tm parts{};
    const char* end = strptime(date.c_str(), format, &parts);
    if (end == nullptr) continue;
    std::string_view zone = trimmed(end);
    // The fields are converted as UTC below, so a date with some other zone or trailing text is
    // refused rather than shifted by hours.
    if (!zone.empty() && zone != "GMT" && zone != "UTC") continue;
    return std::chrono::system_clock::from_time_t(timegm(&parts));
  }
  return std::nullopt;
}

bool isIpLiteral(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The directory of the URL's path, as the default cookie path.
std::string defaultPath(const URL& url) {
  std::string path = url.path();
  std::size_t slash = path.rfind('/');
  // "/docs/a.html" gives "/docs", while "/a" has its only slash at the start and gives "/".
  if (path.empty() || path.front() != '/' || slash == 0) return "/";
  return path.substr(0, slash);
}

// Applies one attribute; false when it makes the cookie unusable for `host`.
bool applyAttribute(HTTPCookie& cookie, std::string_view name, std::string_view value, const std::string& host,
                    bool& hasMaxAge) {
  std::string key = lower(name);
  if (key == "domain" && !value.empty()) {
    std::string domain = lower(value.front() == '.' ? value.substr(1) : value);
    // Naming the host itself widens the cookie to subdomains. An IP address has none, so there the
    // cookie stays host-only.
    if (domain == host) {
      if (!isIpLiteral(host)) cookie.domain = "." + domain;
      return true;
    }
    if (isIpLiteral(host) || host.size() <= domain.size() || !host.ends_with("." + domain)) return false;
    cookie.domain = "." + domain;
  } else if (key == "path" && !value.empty() && value.front() == '/') {
    cookie.path = std::string(value);
  } else if (key == "max-age") {
    long long seconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The whole value must be a number in range. "3600s" is ignored but the cookie is kept, and
    // with hasMaxAge still false an Expires attribute can count.
    if (error != std::errc() || end != value.data() + value.size()) return true;
    // Max-Age wins in either order: it overwrites an earlier Expires, and this flag makes a later
    // one be skipped.
    hasMaxAge = true;
    cookie.expiresDate = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
  } else if (key == "expires" && !hasMaxAge) {
    if (auto date = parseHttpDate(value)) cookie.expiresDate = date;
  } else if (key == "secure") {
    cookie.isSecure = true;
  } else if (key == "httponly") {
    cookie.isHTTPOnly = true;
  }
  return true;
}

std::optional<HTTPCookie> parseCookie(std::string_view text, const URL& url) {
  std::size_t semicolon = text.find(';');
  std::string_view pair = text.substr(0, semicolon);
  std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  HTTPCookie cookie;
  cookie.name = std::string(trimmed(pair.substr(0, equals)));
  cookie.value = std::string(trimmed(pair.substr(equals + 1)));
  if (cookie.name.empty()) return std::nullopt;
  std::string host = lower(url.host());
  cookie.domain = host;
  cookie.path = defaultPath(url);
  bool hasMaxAge = false;
  // Each round drops the text up to the last semicolon found and looks for the next; with none
  // left, substr takes the remainder and the loop ends.
  while (semicolon != std::string_view::npos) {
    text.remove_prefix(semicolon + 1);
    semicolon = text.find(';');
    std::string_view attribute = text.substr(0, semicolon);
    std::size_t split = attribute.find('=');
    std::string_view name = trimmed(attribute.substr(0, split));
    std::string_view value =
        split == std::string_view::npos ? std::string_view() : trimmed(attribute.substr(split + 1));
    if (!applyAttribute(cookie, name, value, host, hasMaxAge)) return std::nullopt;
  }
  return cookie;
}

}  // namespace

std::vector<HTTPCookie> HTTPCookie::cookies(const HTTPHeaderFields& headerFields, const URL& url) {
  std::vector<HTTPCookie> found;
  if (url.host().empty()) return found;
  for (const auto& [name, value] : headerFields) {
    if (!sameHeaderName(name, "Set-Cookie")) continue;
    for (std::string_view text : cookieTexts(value)) {
      if (auto cookie = parseCookie(text, url)) found.push_back(std::move(*cookie));
    }
  }
  return found;
}

}  // namespace foundation
