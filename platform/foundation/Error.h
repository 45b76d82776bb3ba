// Stand-in for Foundation's error object: a domain, an integer code and a
// human description.
#pragma once

#include <cstdint>
#include <string>

namespace foundation {

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;

  bool operator==(const Error&) const = default;
};

}  // namespace foundation
