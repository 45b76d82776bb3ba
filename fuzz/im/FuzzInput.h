// Helpers shared by the IM fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace vesk::im::fuzz {

using Input = std::span<const std::uint8_t>;

// A failed invariant is a crash the fuzzer reports.
inline void require(bool condition) {
  if (!condition) std::abort();
}

// Takes the first byte of the input as a small number (0 when empty).
inline std::uint8_t takeByte(Input& input) {
  if (input.empty()) return 0;
  std::uint8_t byte = input[0];
  input = input.subspan(1);
  return byte;
}

}  // namespace vesk::im::fuzz
