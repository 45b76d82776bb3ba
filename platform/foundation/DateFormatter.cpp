/*
 * Formats a moment by opening an ICU formatter for each call and closing it on return, with UTF-16
 * conversion on both sides.
 */
#include "foundation/DateFormatter.h"

#include <unicode/udat.h>

#include <memory>

#include "Utf16.h"

namespace foundation {
namespace {

struct FormatCloser {
  void operator()(UDateFormat* format) const { udat_close(format); }
};

}  // namespace

std::string DateFormatter::string(std::chrono::system_clock::time_point date) const {
  const std::u16string pattern = utf16::fromUtf8(pattern_);
  UErrorCode status = U_ZERO_ERROR;
  // The null locale and null zone select ICU's defaults.
  std::unique_ptr<UDateFormat, FormatCloser> format(udat_open(
      UDAT_PATTERN, UDAT_PATTERN, nullptr, nullptr, -1, pattern.data(), static_cast<int32_t>(pattern.size()), &status));
  if (U_FAILURE(status)) return {};
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  UChar buffer[256];
  int32_t length = udat_format(format.get(), static_cast<UDate>(milliseconds), buffer, 256, nullptr, &status);
  // A text longer than the 256 units of the buffer counts as a failure and gives an empty string.
  // One of exactly 256 passes, as the length is used and no terminator is needed.
  if (U_FAILURE(status)) return {};
  return utf16::toUtf8(std::u16string_view(buffer, static_cast<std::size_t>(length)));
}

}  // namespace foundation
