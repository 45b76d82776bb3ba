/*
 * Trims, lower-cases, segments and validates UTF-8 text, mostly with ICU. Trimming works on the
 * UTF-8 bytes directly, with a predicate that decides what to strip. Lower-casing and segmentation
 * first convert to UTF-16, and the cluster count is built on the cluster visitor.
 */
#include "foundation/Text.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

#include "foundation/Utf16.h"

namespace foundation {
namespace {

bool isWhiteSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Tab is a control character, not a space separator, so it is tested on its own; the sign check
// rejects the negative value ICU gives for ill-formed bytes.
bool isSpaceOrTab(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

std::string trim(std::string_view text, bool (*strip)(UChar32)) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!strip(c)) break;
    start = next;
  }
  std::int32_t end = length;
  // Going back stops at start, so text made up wholly of stripped characters leaves an empty
  // range.
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (!strip(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) { return trim(text, isWhiteSpace); }

std::string trimWhitespace(std::string_view text) { return trim(text, isSpaceOrTab); }

std::string lowercased(std::string_view text) {
  const std::u16string units = utf16::fromUtf8(text);
  UErrorCode status = U_ZERO_ERROR;
  const auto length = static_cast<std::int32_t>(units.size());
  // A first call without a buffer only measures, since lower case can be longer: "İ" becomes two
  // UTF-16 units.
  std::int32_t needed = u_strToLower(nullptr, 0, units.data(), length, "", &status);
  std::u16string lower(static_cast<std::size_t>(needed), u'\0');
  // The measuring call leaves a buffer-overflow status, and ICU does nothing when handed a failed
  // status, so it is reset.
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), needed, units.data(), length, "", &status);
  return U_SUCCESS(status) ? utf16::toUtf8(lower) : std::string(text);
}

bool forEachGraphemeCluster(std::string_view text, const std::function<void(char32_t first)>& visit) {
  const std::u16string units = utf16::fromUtf8(text);
  const auto length = static_cast<std::int32_t>(units.size());
  UErrorCode status = U_ZERO_ERROR;
  // The iterator refers to units without copying it, so units must outlive it.
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> clusters(
      ubrk_open(UBRK_CHARACTER, nullptr, units.data(), length, &status), ubrk_close);
  if (U_FAILURE(status)) return false;
  for (std::int32_t start = ubrk_first(clusters.get()), end = ubrk_next(clusters.get()); end != UBRK_DONE;
       start = end, end = ubrk_next(clusters.get())) {
    UChar32 first;
    U16_GET(units.data(), 0, start, length, first);
    visit(static_cast<char32_t>(first));
  }
  return true;
}

std::size_t graphemeCount(std::string_view text) {
  std::size_t count = 0;
  // If segmentation fails, nothing is visited and the count is 0.
  forEachGraphemeCluster(text, [&](char32_t) { ++count; });
  return count;
}

std::optional<std::string> stringFromUTF8Data(const Data& data) {
  std::string text(data.begin(), data.end());
  if (!utf16::isWellFormedUtf8(text)) return std::nullopt;
  return text;
}

}  // namespace foundation
