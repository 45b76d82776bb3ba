#include "foundation/Text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace foundation {
namespace {

bool isWhiteSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!isWhiteSpace(c)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (!isWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string lowercased(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  const auto length = static_cast<std::int32_t>(text.size());
  std::string lower(text.size(), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const std::int32_t needed = ucasemap_utf8ToLower(map.get(), lower.data(), static_cast<std::int32_t>(lower.size()),
                                                     text.data(), length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.resize(static_cast<std::size_t>(needed));
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    lower.resize(static_cast<std::size_t>(needed));
    return lower;
  }
  return std::string(text);
}

}  // namespace foundation
