// Collects a response head from the header lines libcurl hands over: the
// status line starts a new head (after a 1xx, or for the next hop), field
// lines are taken apart, the blank line ends it.
#pragma once

#include <string_view>

#include "foundation/URLRequest.h"

namespace foundation::loading {

class ResponseHead {
 public:
  void addLine(std::string_view line);
  int status() const { return status_; }
  // As received, repeated names included; lines without a colon are dropped.
  const HTTPHeaderFields& lines() const { return lines_; }
  bool complete() const { return complete_; }

 private:
  int status_ = 0;
  HTTPHeaderFields lines_;
  bool complete_ = false;
};

}  // namespace foundation::loading
