// Stand-in for Foundation's scanner, as far as the system reads numbers with
// it: a hexadecimal scan over UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Skips white space and line breaks, then reads an optional "0x" or "0X"
  // (only when a hexadecimal digit follows it) and the longest run of
  // hexadecimal digits. A value beyond 64 bits saturates, as Foundation's
  // does. None, and nothing read, when no digit is there.
  std::optional<std::uint64_t> scanHexInt64();

 private:
  std::string text_;
  std::size_t location_ = 0;
};

}  // namespace foundation
