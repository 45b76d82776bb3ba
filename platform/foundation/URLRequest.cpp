/*
 * Keeps header fields as an ordered list searched from the front, with names matched by
 * sameHeaderName. setValue leaves one entry per name, so value can stop at the first match.
 */
#include "foundation/URLRequest.h"

#include <algorithm>
#include <cctype>

namespace foundation {

bool sameHeaderName(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  // tolower is undefined for a negative char, hence the casts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void URLRequest::setValue(std::string value, std::string_view field) {
  auto found =
      std::find_if(headers_.begin(), headers_.end(), [&](const auto& h) { return sameHeaderName(h.first, field); });
  if (found == headers_.end()) {
    headers_.emplace_back(std::string(field), std::move(value));
    return;
  }
  // The first match keeps its place and spelling: setting "accept" over "Accept" changes only the
  // value.
  found->second = std::move(value);
  headers_.erase(
      std::remove_if(std::next(found), headers_.end(), [&](const auto& h) { return sameHeaderName(h.first, field); }),
      headers_.end());
}

std::optional<std::string> URLRequest::value(std::string_view field) const {
  for (const auto& [name, value] : headers_) {
    if (sameHeaderName(name, field)) return value;
  }
  return std::nullopt;
}

void URLRequest::removeValue(std::string_view field) {
  headers_.erase(
      std::remove_if(headers_.begin(), headers_.end(), [&](const auto& h) { return sameHeaderName(h.first, field); }),
      headers_.end());
}

}  // namespace foundation
