// Stand-in for Foundation's Data: a run of bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace foundation {

using Data = std::vector<std::uint8_t>;

}  // namespace foundation
