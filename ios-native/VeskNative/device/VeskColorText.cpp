#include "device/VeskColorText.h"

#include <locale.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/Scanner.h"
#include "foundation/Text.h"

namespace vesk::device {
namespace {

double channel(std::uint64_t value, int shift) { return static_cast<double>((value >> shift) & 0xFF) / 255.0; }

// The scan reads the leading hex digits; the count is of the whole rest.
std::optional<uikit::UIColor> parseHexForm(std::string_view rest) {
  std::optional<std::uint64_t> value = foundation::Scanner(rest).scanHexInt64();
  if (!value) return std::nullopt;
  switch (foundation::graphemeCount(rest)) {
    case 6:
      return uikit::UIColor{channel(*value, 16), channel(*value, 8), channel(*value, 0), 1};
    case 8:
      return uikit::UIColor{channel(*value, 24), channel(*value, 16), channel(*value, 8), channel(*value, 0)};
    default:
      return std::nullopt;
  }
}

locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The whole piece as the C library reads a double in the C locale; the
// conversion would skip a leading line break, which is no part of a number.
std::optional<double> parseNumber(const std::string& piece) {
  if (piece.empty() || isCSpace(piece.front())) return std::nullopt;
  char* end = nullptr;
  double value = strtod_l(piece.c_str(), &end, cLocale());
  if (end != piece.c_str() + piece.size()) return std::nullopt;
  return value;
}

// Pieces that are not numbers are skipped; four numbers make the colour.
std::optional<uikit::UIColor> parseRgbaForm(std::string_view inner) {
  std::vector<double> numbers;
  std::size_t start = 0;
  while (start <= inner.size()) {
    std::size_t comma = inner.find(',', start);
    if (comma == std::string_view::npos) comma = inner.size();
    std::string_view piece = inner.substr(start, comma - start);
    if (!piece.empty()) {
      if (auto number = parseNumber(foundation::trimWhitespace(piece))) numbers.push_back(*number);
    }
    start = comma + 1;
  }
  if (numbers.size() != 4) return std::nullopt;
  return uikit::UIColor{numbers[0] / 255.0, numbers[1] / 255.0, numbers[2] / 255.0, numbers[3]};
}

}  // namespace

std::optional<uikit::UIColor> parseColor(std::string_view text) {
  const std::string trimmed = foundation::trimWhitespaceAndNewlines(text);
  std::string_view value = trimmed;
  if (value.empty() || value == "transparent") return std::nullopt;
  if (value.starts_with("#")) return parseHexForm(value.substr(1));
  constexpr std::string_view kOpen = "rgba(";
  if (value.starts_with(kOpen) && value.ends_with(")")) {
    return parseRgbaForm(value.substr(kOpen.size(), value.size() - kOpen.size() - 1));
  }
  return std::nullopt;
}

}  // namespace vesk::device
