// What the stand-in checks in an HLS playlist before the demuxer reads it.
#pragma once

#include <functional>
#include <string>

#include "foundation/Result.h"

namespace avfoundation::internal {

struct MediaPlaylistInfo {
  std::string url;  // the media playlist: the one given, or the chosen variant's
  std::string text;
  bool live = false;  // no end tag: the server keeps adding segments
};

using PlaylistFetch = std::function<foundation::Result<std::string>(const std::string& url)>;

// Checks a playlist, and for a multivariant playlist the media playlist of its
// highest-bandwidth variant (read through `fetch`), the only one that is
// then read; the variants' alternative renditions are not followed. Encrypted samples
// (SAMPLE-AES, FairPlay) are refused; whole-segment AES-128 is fine.
foundation::Result<MediaPlaylistInfo> inspectPlaylist(const std::string& text, const std::string& url,
                                                      const PlaylistFetch& fetch);
// `reference` resolved against the URL of the playlist that names it.
std::string resolveReference(const std::string& base, const std::string& reference);

}  // namespace avfoundation::internal
