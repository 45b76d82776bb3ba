/*
 * Derives a response's MIME type, expected length and header list from the header lines received.
 * The type and length are parsed before the lines are merged, and a missing or unusable header
 * gives an empty type or a length of -1. Later lookups by name search the merged list.
 */
#include "foundation/URLResponse.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace foundation {
namespace {

std::string mimeTypeOf(const std::optional<std::string>& contentType) {
  if (!contentType) return {};
  std::string type = contentType->substr(0, contentType->find(';'));
  // "Text/HTML ; charset=utf-8" ends as "text/html". When only blanks are left this erase takes
  // them all, and the next one then works on an empty string, where npos + 1 wraps to 0.
  type.erase(0, type.find_first_not_of(" \t"));
  type.erase(type.find_last_not_of(" \t") + 1);
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

std::int64_t lengthOf(const std::optional<std::string>& contentLength) {
  std::int64_t length = -1;
  if (!contentLength) return length;
  auto [end, error] = std::from_chars(contentLength->data(), contentLength->data() + contentLength->size(), length);
  // The whole text must be a number: "12" gives 12, while "12 bytes", "-5" and a value too large
  // for 64 bits give -1.
  return error == std::errc() && end == contentLength->data() + contentLength->size() && length >= 0 ? length : -1;
}

std::optional<std::string> fieldValue(const HTTPHeaderFields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (sameHeaderName(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

URLResponse::URLResponse(URL url, std::string mimeType, std::int64_t expectedContentLength)
    : url_(std::move(url)), mimeType_(std::move(mimeType)), expectedContentLength_(expectedContentLength) {}

HTTPHeaderFields mergedHeaderFields(const HTTPHeaderFields& lines) {
  HTTPHeaderFields fields;
  for (const auto& [name, value] : lines) {
    auto found =
        std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return sameHeaderName(f.first, name); });
    if (found == fields.end()) {
      fields.emplace_back(name, value);
    } else {
      found->second += ", " + value;
    }
  }
  return fields;
}

// The base class reads the unmerged lines, so the first of two "Content-Length: 12" lines gives
// 12; merged, they would read "12, 12" and give -1.
HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, const HTTPHeaderFields& headerLines)
    : URLResponse(std::move(url), mimeTypeOf(fieldValue(headerLines, "Content-Type")),
                  lengthOf(fieldValue(headerLines, "Content-Length"))),
      statusCode_(statusCode),
      fields_(mergedHeaderFields(headerLines)) {}

std::optional<std::string> HTTPURLResponse::value(std::string_view field) const { return fieldValue(fields_, field); }

}  // namespace foundation
