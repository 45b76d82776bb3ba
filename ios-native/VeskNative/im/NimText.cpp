#include "im/NimText.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <charconv>
#include <functional>
#include <memory>
#include <vector>

namespace vesk::im::NimText {
namespace {

// An ill-formed sequence becomes U+FFFD, so that it still counts as a character.
std::vector<UChar> toUtf16(std::string_view text) {
  std::vector<UChar> units(text.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(units.data(), static_cast<int32_t>(units.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  units.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return units;
}

// Calls `visit` with the UTF-16 offset where each grapheme cluster starts;
// answers false when the text could not be segmented.
bool forEachCluster(const std::vector<UChar>& units, const std::function<void(int32_t)>& visit) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> clusters(
      ubrk_open(UBRK_CHARACTER, nullptr, units.data(), static_cast<int32_t>(units.size()), &status), ubrk_close);
  if (U_FAILURE(status)) return false;
  for (int32_t start = ubrk_first(clusters.get()), end = ubrk_next(clusters.get()); end != UBRK_DONE;
       start = end, end = ubrk_next(clusters.get())) {
    visit(start);
  }
  return true;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t at = 0; at < length;) {
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::size_t graphemeCount(std::string_view text) {
  std::size_t count = 0;
  forEachCluster(toUtf16(text), [&](int32_t) { ++count; });
  return count;
}

bool isAllNumericCharacters(std::string_view text) {
  if (text.empty() || !isValidUtf8(text)) return false;
  const std::vector<UChar> units = toUtf16(text);
  bool numeric = true;
  bool segmented = forEachCluster(units, [&](int32_t start) {
    UChar32 first;
    U16_GET(units.data(), 0, start, static_cast<int32_t>(units.size()), first);
    if (u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) == U_NT_NONE) numeric = false;
  });
  return segmented && numeric;
}

std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so that the most negative value fits.
  std::string signedDigits = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

std::optional<HostPort> parseHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::size_t first = host.find_first_not_of("[]");
  if (first == std::string_view::npos) return std::nullopt;
  host = host.substr(first, host.find_last_not_of("[]") - first + 1);
  const std::optional<std::int64_t> port = parseDecimalInt64(text.substr(colon + 1));
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<int>(*port)};
}

}  // namespace vesk::im::NimText
