// The JavaScript module "MediaTrim": cuts a time range of a video into an
// MP4 clip in Caches/vesk_trims.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "jshost/Module.h"
#include "jshost/Promise.h"

namespace vesk::media {

class MediaTrimModule : public jshost::Module {
 public:
  void trimMp4(const std::string& sourceUri, double startMs, double endMs, const std::string& displayName,
               jshost::PromiseResolve resolve, jshost::PromiseReject reject);

  // Whole seconds since 1970, which name a clip without a display name; tests
  // hold it still. Empty restores the system clock.
  static void setSecondsClock(std::function<std::int64_t()> clock);
};

}  // namespace vesk::media
