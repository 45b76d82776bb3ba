/*
 * Converts between UTF-8 and UTF-16 through ICU, replacing malformed input with U+FFFD, and checks
 * UTF-8 without converting it. Each conversion runs twice: once to measure, once to fill a string
 * of that size.
 */
#include "Utf16.h"

#include <unicode/ustring.h>

namespace foundation::utf16 {

std::u16string fromUtf8(std::string_view text) {
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  std::u16string units(static_cast<std::size_t>(length), u'\0');
  // Measuring into no buffer leaves an overflow error in the status, and ICU does nothing when
  // called with a failed status.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(units.data(), length, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  return units;
}

std::string toUtf8(std::u16string_view units) {
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // An unpaired surrogate counts as three bytes here, the length of U+FFFD in UTF-8.
  u_strToUTF8WithSub(nullptr, 0, &length, units.data(), static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
  std::string text(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(text.data(), length, &length, units.data(), static_cast<int32_t>(units.size()), 0xFFFD, nullptr,
                     &status);
  return text;
}

bool isWellFormedUtf8(std::string_view text) {
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  // A buffer overflow is the expected result for well-formed text, so only these two errors count.
  return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_ARGUMENT_ERROR;
}

}  // namespace foundation::utf16
