/*
 * Builds a head one line at a time, in arrival order: each status line wipes what came before, so
 * only the last head of an exchange remains.
 */
#include "foundation/loading/ResponseHead.h"

#include <charconv>

namespace foundation::loading {
namespace {

std::string_view trimmed(std::string_view text) {
  auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

}  // namespace

void ResponseHead::addLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    *this = ResponseHead();
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = trimmed(line.substr(space + 1)).substr(0, 3);
      // For "HTTP/1.1 404 Not Found" the three characters after the first space give 404; if they
      // are no number, the status stays 0.
      std::from_chars(code.data(), code.data() + code.size(), status_);
    }
    return;
  }
  if (trimmed(line).empty()) {
    complete_ = true;
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !lines_.empty()) {
    lines_.back().second += " " + std::string(trimmed(line));  // a folded continuation
    return;
  }
  std::size_t colon = line.find(':');
  // A colon at position 0 would mean an empty name, so that line is dropped too.
  if (colon == std::string_view::npos || colon == 0) return;
  lines_.emplace_back(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
}

}  // namespace foundation::loading
