#include "URL.h"

#include <cctype>

namespace foundation {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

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
  if (colon == std::string_view::npos || colon == 0 || colon > text.find_first_of("/?#")) return {};
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return text.substr(0, colon);
}

std::string_view hostOf(std::string_view authority) {
  size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    return close == std::string_view::npos ? hostPort : hostPort.substr(1, close - 1);
  }
  return hostPort.substr(0, hostPort.find(':'));
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  if (text.empty() || !hasValidCharacters(text)) return std::nullopt;
  URL url;
  url.text_ = std::string(text);
  std::string_view scheme = schemeOf(text);
  url.scheme_ = std::string(scheme);
  std::string_view rest = scheme.empty() ? text : text.substr(scheme.size() + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    url.host_ = std::string(hostOf(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  url.encodedPath_ = std::string(rest.substr(0, rest.find_first_of("?#")));
  return url;
}

URL URL::fileURL(std::string_view absolutePath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "file://";
  for (char c : absolutePath) {
    if (isUnreserved(c) || c == '/') {
      text += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      text += '%';
      text += kHex[byte >> 4];
      text += kHex[byte & 0x0F];
    }
  }
  return *parse(text);
}

std::string URL::path() const {
  std::string decoded;
  for (size_t i = 0; i < encodedPath_.size(); ++i) {
    if (encodedPath_[i] == '%') {
      decoded += static_cast<char>(hexValue(encodedPath_[i + 1]) * 16 + hexValue(encodedPath_[i + 2]));
      i += 2;
    } else {
      decoded += encodedPath_[i];
    }
  }
  return decoded;
}

bool URL::isFileURL() const {
  std::string lower;
  for (char c : scheme_) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "file";
}

}  // namespace foundation
