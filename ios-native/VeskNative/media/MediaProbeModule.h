// The JavaScript module "MediaProbe": the duration of a local or remote
// media file or stream.
#pragma once

#include <string>

#include "jshost/Module.h"
#include "jshost/Promise.h"

namespace vesk::media {

class MediaProbeModule : public jshost::Module {
 public:
  // Never rejects: whatever cannot be measured answers 0.
  void getDurationSeconds(const std::string& urlString, const jshost::Dictionary& headers,
                          jshost::PromiseResolve resolve, jshost::PromiseReject reject);
};

}  // namespace vesk::media
