#include "avfoundation/internal/Playlist.h"

#include <sstream>

#include "avfoundation/internal/MediaInput.h"

namespace avfoundation::internal {
namespace {

bool encryptsSamples(const std::string& text) {
  return text.find("METHOD=SAMPLE-AES") != std::string::npos ||
         text.find("com.apple.streamingkeydelivery") != std::string::npos || text.find("skd://") != std::string::npos;
}

std::int64_t bandwidthOf(const std::string& line) {
  auto at = line.find("BANDWIDTH=");
  while (at != std::string::npos && at > 0 && line[at - 1] != ':' && line[at - 1] != ',')
    at = line.find("BANDWIDTH=", at + 1);  // not AVERAGE-BANDWIDTH
  return at == std::string::npos ? 0 : std::atoll(line.c_str() + at + 10);
}

std::string trimmed(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The URI of the variant with the highest bandwidth, or empty.
std::string bestVariant(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::string best;
  std::int64_t bestBandwidth = -1;
  std::int64_t pending = -1;
  while (std::getline(lines, line)) {
    line = trimmed(line);
    if (line.rfind("#EXT-X-STREAM-INF:", 0) == 0) {
      pending = bandwidthOf(line);
    } else if (pending >= 0 && !line.empty() && line[0] != '#') {
      if (pending > bestBandwidth) {
        bestBandwidth = pending;
        best = line;
      }
      pending = -1;
    }
  }
  return best;
}

foundation::Error unsupported() {
  return avFoundationError(-11800, "SAMPLE-AES and FairPlay encrypted streams are not supported");
}

}  // namespace

std::string resolveReference(const std::string& base, const std::string& reference) {
  if (reference.find("://") != std::string::npos) return reference;
  auto schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return reference;
  auto pathStart = base.find('/', schemeEnd + 3);
  std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
  if (!reference.empty() && reference[0] == '/') return origin + reference;
  std::string directory = base.substr(0, base.find_first_of("?#"));
  auto slash = directory.rfind('/');
  directory = slash == std::string::npos || slash < schemeEnd + 3 ? origin + "/" : directory.substr(0, slash + 1);
  return directory + reference;
}

foundation::Result<MediaPlaylistInfo> inspectPlaylist(const std::string& text, const std::string& url,
                                                      const PlaylistFetch& fetch) {
  if (encryptsSamples(text)) return unsupported();
  std::string variant = bestVariant(text);
  if (variant.empty()) return MediaPlaylistInfo{url, text, text.find("#EXT-X-ENDLIST") == std::string::npos};
  std::string variantURL = resolveReference(url, variant);
  auto media = fetch(variantURL);
  if (!media) return media.error();
  if (encryptsSamples(media.value())) return unsupported();
  if (!bestVariant(media.value()).empty()) return avFoundationError(-11800, "a variant names variants again");
  bool live = media.value().find("#EXT-X-ENDLIST") == std::string::npos;
  return MediaPlaylistInfo{variantURL, std::move(media.value()), live};
}

}  // namespace avfoundation::internal
