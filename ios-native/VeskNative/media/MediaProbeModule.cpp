/*
 * Answers the duration of a media source in seconds, turning every failure into 0. The address is
 * trimmed and parsed, an asset is made with the request headers, and the promise is resolved from
 * the asynchronous load.
 */
#include "media/MediaProbeModule.h"

#include <cmath>

#include "avfoundation/AVURLAsset.h"
#include "foundation/Text.h"
#include "jshost/Registry.h"
#include "media/MediaSupport.h"

namespace vesk::media {

void MediaProbeModule::getDurationSeconds(const std::string& urlString, const jshost::Dictionary& headers,
                                          jshost::PromiseResolve resolve, jshost::PromiseReject) {
  auto url = foundation::URL::parse(foundation::trimWhitespaceAndNewlines(urlString));
  if (!url) return resolve(0);
  auto asset = avfoundation::AVURLAsset::make(*url, assetOptionsWithHeaders(headers));
  asset->loadDuration([resolve](foundation::Result<avfoundation::CMTime> duration) {
    const double seconds = duration ? duration.value().seconds() : 0;
    // NaN fails the first test and infinity the second, so a stream without a definite length also
    // answers 0.
    if (seconds > 0 && std::isfinite(seconds)) return resolve(seconds);
    resolve(0);
  });
}

namespace {

const jshost::Binder kMediaProbeBinding{{
    .className = "MediaProbeModule",
    .create = [] { return std::make_shared<MediaProbeModule>(); },
    .methods = {jshost::method("getDurationSeconds:headers:resolver:rejecter:", &MediaProbeModule::getDurationSeconds)},
}};

}  // namespace
}  // namespace vesk::media
