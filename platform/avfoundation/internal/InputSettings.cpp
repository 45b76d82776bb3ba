/*
 * Keeps the process-wide stall limit and the file of trust anchors that network opens use. Both
 * live in one Settings object behind its mutex. trustAnchorsFile() builds the anchor text anew on
 * each call that finds added authorities, but writes a new temporary file only when that text
 * changed or no file is at hand.
 */
#include "avfoundation/internal/InputSettings.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "avfoundation/AVFoundationStandIn.h"
#include "foundation/FoundationStandIn.h"

namespace avfoundation::internal {
namespace {

constexpr std::chrono::milliseconds kDefaultStallLimit{30'000};

struct Settings {
  std::mutex mutex;
  std::chrono::milliseconds stallLimit = kDefaultStallLimit;
  std::string anchorsText;  // what the anchors file holds
  std::string anchorsFile;
};

constexpr const char* kSystemAnchors = "/etc/ssl/certs/ca-certificates.crt";

std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// FFmpeg's TLS takes anchors from one file, in place of the system's: the
// file holds the system's anchors and the ones URL loading was told to trust.
std::string writeAnchors(const std::string& text) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-media-anchors-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return {};
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    // A short write continues from where it stopped; zero or an error ends the loop, and the
    // length check after it then discards the partial file.
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
  ::close(fd);
  if (written != text.size()) {
    ::unlink(pattern.c_str());
    return {};
  }
  return pattern;
}

Settings& settings() {
  // Allocated and not deleted, so its mutex stays usable while other statics are being destroyed
  // at exit.
  static auto* instance = new Settings();
  return *instance;
}

}  // namespace

std::chrono::milliseconds stallLimit() {
  std::lock_guard lock(settings().mutex);
  return settings().stallLimit;
}

std::string trustAnchorsFile() {
  auto added = foundation::standin::trustedAuthorities();
  if (added.empty()) return {};
  std::string text = fileText(kSystemAnchors);
  for (const std::string& pem : added) text += "\n" + pem;
  std::lock_guard lock(settings().mutex);
  // After a failed write anchorsFile is empty, so the next call tries again even with the same
  // text.
  if (text != settings().anchorsText || settings().anchorsFile.empty()) {
    if (!settings().anchorsFile.empty()) ::unlink(settings().anchorsFile.c_str());
    settings().anchorsFile = writeAnchors(text);
    settings().anchorsText = text;
  }
  return settings().anchorsFile;
}

}  // namespace avfoundation::internal

namespace avfoundation::standin {

void setNetworkStallLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(internal::settings().mutex);
  // Zero or a negative limit brings back 30000 ms.
  internal::settings().stallLimit = limit.count() > 0 ? limit : internal::kDefaultStallLimit;
}

}  // namespace avfoundation::standin
