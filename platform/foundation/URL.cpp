/*
 * Parses URL references into scheme, host and path, and derives new URLs by editing the path.
 * Parsing checks the characters first, so later code can decode escapes without checking them
 * again. The path is kept percent-encoded and is split before it is decoded, which keeps an
 * escaped "/" from acting as a separator. Edits build a new encoded path, splice it into the
 * original text and parse the result, so the stored parts agree with the text.
 */
#include "URL.h"

#include <cctype>
#include <filesystem>

#include "Utf16.h"

namespace foundation {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Requires a hexadecimal digit; "F" is lowered to "f" and gives 5 + 10 = 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

bool isUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Characters a URL reference may hold besides percent escapes.
bool isAllowed(char c) {
  static constexpr std::string_view kReserved = ":/?#[]@!$&'()*+,;=";
  return isUnreserved(c) || kReserved.find(c) != std::string_view::npos;
}

bool hasValidCharacters(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie inside the text: "%4" fails because index 2 is already its size.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (!isAllowed(text[i])) {
      return false;
    }
  }
  return true;
}

// The scheme is the text before the first ":" when it comes before any "/",
// "?" or "#" and is made of scheme characters.
std::string_view schemeOf(std::string_view text) {
  size_t colon = text.find(':');
  // With no "/", "?" or "#" the search gives npos, the largest value, so the colon passes; in
  // "a/b:c" the colon at 3 lies after the slash at 1 and there is no scheme.
  if (colon == std::string_view::npos || colon == 0 || colon > text.find_first_of("/?#")) return {};
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return text.substr(0, colon);
}

// User information ends at the last "@", and brackets protect the colons of an IPv6 address:
// "u@[::1]:80" gives "::1".
std::string_view hostOf(std::string_view authority) {
  size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    return close == std::string_view::npos ? hostPort : hostPort.substr(1, close - 1);
  }
  return hostPort.substr(0, hostPort.find(':'));
}

// Percent-encodes everything but unreserved characters and "/".
std::string encodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (char c : path) {
    if (isUnreserved(c) || c == '/') {
      text += c;
    } else {
      // The path must be raw, since "%" itself becomes "%25"; a space, byte 0x20, becomes "%20".
      auto byte = static_cast<unsigned char>(c);
      text += '%';
      text += kHex[byte >> 4];
      text += kHex[byte & 0x0F];
    }
  }
  return text;
}

// Decodes escapes already known to be well formed.
std::string decodeChecked(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The encoded path split at its trailing slashes: what comes before them, and
// the slashes.
std::pair<std::string_view, std::string_view> splitTrailingSlashes(std::string_view path) {
  // "/a/b//" gives "/a/b" and "//"; the first character is never split off, so the root stays "/".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return {path.substr(0, end), path.substr(end)};
}

// Where the last component of an encoded path (without trailing slashes) starts.
size_t lastComponentStart(std::string_view body) {
  size_t slash = body.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// Where the extension's "." of the last component lies, or npos.
size_t extensionDot(std::string_view body) {
  size_t start = lastComponentStart(body);
  size_t dot = body.rfind('.');
  // Rejects a dot in an earlier component, a leading dot as in ".profile", and a dot with nothing
  // after it.
  if (dot == std::string_view::npos || dot <= start || dot + 1 == body.size()) return std::string_view::npos;
  return dot;
}

}  // namespace

std::optional<std::string> removingPercentEncoding(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // decodeChecked reads two characters after each "%" unconditionally, so the escapes are
    // checked first.
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    i += 2;
  }
  std::string decoded = decodeChecked(text);
  // Escapes can form any bytes: "%C3" alone decodes to half a character and is refused.
  if (!utf16::isWellFormedUtf8(decoded)) return std::nullopt;
  return decoded;
}

std::optional<URL> URL::parse(std::string_view text) {
  if (text.empty() || !hasValidCharacters(text)) return std::nullopt;
  URL url;
  url.text_ = std::string(text);
  std::string_view scheme = schemeOf(text);
  url.scheme_ = std::string(scheme);
  std::string_view rest = scheme.empty() ? text : text.substr(scheme.size() + 1);
  if (rest.substr(0, 2) == "//") {
    url.hasAuthority_ = true;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    url.host_ = std::string(hostOf(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  url.encodedPath_ = std::string(rest.substr(0, rest.find_first_of("?#")));
  url.pathStart_ = text.size() - rest.size();
  return url;
}

URL URL::fileURL(std::string_view path) {
  std::string absolute(path);
  if (absolute.empty() || absolute.front() != '/') {
    std::error_code error;
    std::string cwd = std::filesystem::current_path(error).string();
    if (!error) absolute = cwd + (cwd.back() == '/' ? "" : "/") + absolute;
  }
  return *parse("file://" + encodePath(absolute));
}

// Trailing slashes are removed before decoding, so one written as "%2F" stays.
std::string URL::path() const { return decodeChecked(splitTrailingSlashes(encodedPath_).first); }

bool URL::isFileURL() const {
  std::string lower;
  for (char c : scheme_) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "file";
}

URL URL::withEncodedPath(std::string_view encodedPath) const {
  std::string text = text_.substr(0, pathStart_);
  text += encodedPath;
  text += text_.substr(pathStart_ + encodedPath_.size());
  // Empty text does not parse, so removing the last component of "a" gives "./".
  return *parse(text.empty() ? "./" : text);
}

std::vector<std::string> URL::pathComponents() const {
  std::vector<std::string> components;
  std::string_view rest = encodedPath_;
  if (!rest.empty() && rest.front() == '/') components.emplace_back("/");
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty()) components.push_back(decodeChecked(part));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return components;
}

std::string URL::lastPathComponent() const {
  auto components = pathComponents();
  return components.empty() ? std::string() : components.back();
}

std::string URL::pathExtension() const {
  std::string_view body = splitTrailingSlashes(encodedPath_).first;
  size_t dot = extensionDot(body);
  return dot == std::string_view::npos ? std::string() : decodeChecked(body.substr(dot + 1));
}

URL URL::appendingPathComponent(std::string_view component) const {
  std::string path = encodedPath_;
  // After an authority an empty path needs a "/", or the component would run into the host.
  // Leading slashes of the component are dropped once the path has text, so "/a" and "/b" give
  // "/a/b".
  if (path.empty() ? hasAuthority_ : path.back() != '/') path += '/';
  std::string_view added = component;
  while (!added.empty() && added.front() == '/' && !path.empty()) added.remove_prefix(1);
  return withEncodedPath(path + encodePath(added));
}

URL URL::appendingPathExtension(std::string_view extension) const {
  auto [body, slashes] = splitTrailingSlashes(encodedPath_);
  // The extension goes before trailing slashes: "/a/" with "txt" gives "/a.txt/".
  return withEncodedPath(std::string(body) + "." + encodePath(extension) + std::string(slashes));
}

URL URL::deletingLastPathComponent() const {
  std::string_view body = splitTrailingSlashes(encodedPath_).first;
  // The root has no parent. Otherwise "/a/b/" loses its trailing slash, then its last component,
  // and gives "/a/".
  if (body == "/") return *this;
  return withEncodedPath(body.substr(0, lastComponentStart(body)));
}

URL URL::deletingPathExtension() const {
  auto [body, slashes] = splitTrailingSlashes(encodedPath_);
  size_t dot = extensionDot(body);
  if (dot == std::string_view::npos) return *this;
  return withEncodedPath(std::string(body.substr(0, dot)) + std::string(slashes));
}

URL URL::standardizedFileURL() const {
  if (!isFileURL()) return *this;
  const bool absolute = !encodedPath_.empty() && encodedPath_.front() == '/';
  std::vector<std::string_view> kept;
  std::string_view rest = encodedPath_;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the component before it. With none left, an absolute path drops it and a
      // relative one keeps it, so "a/../../b" gives "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string path = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) path += (i == 0 ? "" : "/") + std::string(kept[i]);
  // Restores a trailing slash if components remain: "/a/./b/../c/" gives "/a/c/", while "/a/../"
  // is just "/".
  if (!kept.empty() && encodedPath_.size() > 1 && encodedPath_.back() == '/') path += '/';
  return withEncodedPath(path);
}

}  // namespace foundation
