// The JavaScript module "VeskHaptics": impact, selection and notification
// feedback, each played by a generator of its own on the main queue.
#pragma once

#include <string>

#include "jshost/Module.h"

namespace vesk::device {

class VeskHapticsModule : public jshost::Module {
 public:
  void impact(const std::string& style);
  void selection();
  void notification(const std::string& kind);
};

}  // namespace vesk::device
