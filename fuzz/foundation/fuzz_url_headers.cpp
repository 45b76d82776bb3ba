// The response header collection (lines as libcurl hands them over, merged
// into a response's fields) and the cookie parser reading those fields.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "foundation/HTTPCookie.h"
#include "foundation/URLResponse.h"
#include "foundation/loading/ResponseHead.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Folds the letters A to Z and leaves other bytes alone, whatever the locale, so "Content-Type"
// and "content-type" become one name in the duplicate check below.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  foundation::loading::ResponseHead head;
  // Each line keeps its '\n', as libcurl delivers it. The <= lets one last empty line through:
  // "a\n" gives "a\n" and then "", and empty input still gives one call before the npos break.
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\n', start);
    std::size_t stop = end == std::string_view::npos ? input.size() : end + 1;
    head.addLine(input.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = stop;
  }
  require(head.status() >= 0 && head.status() <= 999);

  static const auto url = *foundation::URL::parse("https://www.example.com/a/b");
  foundation::HTTPURLResponse response(url, head.status(), head.lines());
  const auto& fields = response.allHeaderFields();
  // Repeated names merge into one field, so there can be fewer fields than lines but not more.
  require(fields.size() <= head.lines().size());
  std::set<std::string> names;
  for (const auto& [name, value] : fields) {
    require(!name.empty());
    require(names.insert(lower(name)).second);  // one field per name
  }

  for (const auto& cookie : foundation::HTTPCookie::cookies(fields, url)) {
    require(!cookie.name.empty());
    require(cookie.name.find(';') == std::string::npos && cookie.value.find(';') == std::string::npos);
    require(!cookie.path.empty() && cookie.path.front() == '/');
    std::string domain = cookie.domain.starts_with('.') ? cookie.domain.substr(1) : cookie.domain;
    // With one leading dot dropped, a domain must be the URL's own host or a tail of it that
    // starts after a dot.
    require(domain == "www.example.com" || domain == "example.com" || domain == "com");
  }
  return 0;
}
