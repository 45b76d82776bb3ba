// Stand-in for AVFoundation's URL asset, over libavformat: a local file or an
// http(s) resource (HLS playlists among them), opened lazily and only once,
// from whichever thread first needs it.
//
// Input rules: `file:` URLs read that one file through plain container
// demuxers (MP4/MOV, MPEG-TS, Matroska/WebM, FLV, ADTS, MP3, AMR, WAV, Ogg);
// http(s) URLs may also be HLS, and every request they lead to must be
// http(s) again. https is always verified. Other schemes cannot be opened.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "avfoundation/AVCaptureDevice.h"
#include "avfoundation/CMTime.h"
#include "foundation/Result.h"
#include "foundation/URL.h"

namespace avfoundation {

using HTTPHeaderFields = std::map<std::string, std::string>;
// The one option AVURLAsset takes: the headers of every request it makes.
// Headers with a name that is not an HTTP token, or a value holding CR, LF
// or NUL, are never sent; a User-Agent replaces the library's own.
inline constexpr const char* AVURLAssetHTTPHeaderFieldsKey = "AVURLAssetHTTPHeaderFieldsKey";
using AVURLAssetOptions = std::map<std::string, HTTPHeaderFields>;

struct AVAssetTrack {
  AVMediaType mediaType = AVMediaType::video;
  std::string codec;       // the codec's short name, e.g. "h264", "aac"
  bool fitsMPEG4 = false;  // an MP4 file can carry it as it is
  int width = 0;           // stored size, video only
  int height = 0;
  int rotationDegrees = 0;  // clockwise turn of the preferred transform: 0, 90, 180 or 270
};

class AVURLAsset : public std::enable_shared_from_this<AVURLAsset> {
 public:
  static std::shared_ptr<AVURLAsset> make(foundation::URL url, AVURLAssetOptions options = {});

  const foundation::URL& url() const { return url_; }
  const HTTPHeaderFields& httpHeaders() const { return headers_; }
  bool isRemote() const;

  // Blocks until the asset is open. Measured from the packets where the
  // container only gives an estimate (ADTS, MP3); indefinite for a live
  // playlist; invalid when the asset cannot be opened.
  CMTime duration();
  // Answers on an asset-loading thread, never on the caller's stack.
  void loadDuration(std::function<void(foundation::Result<CMTime>)> completion);
  // Audio and video tracks; blocks like `duration`.
  std::vector<AVAssetTrack> tracks();
  bool isLive();
  // Why the asset could not be opened, or none.
  std::optional<foundation::Error> loadError();

  AVURLAsset(foundation::URL url, HTTPHeaderFields headers) : url_(std::move(url)), headers_(std::move(headers)) {}

 private:
  struct Loaded {
    std::optional<foundation::Error> error;
    CMTime duration;
    bool live = false;
    std::vector<AVAssetTrack> tracks;
  };
  const Loaded& load();

  foundation::URL url_;
  HTTPHeaderFields headers_;
  std::once_flag once_;
  Loaded loaded_;
};

}  // namespace avfoundation
