#include "avfoundation/internal/InputSettings.h"

#include <mutex>

#include "avfoundation/AVFoundationStandIn.h"

namespace avfoundation::internal {
namespace {

constexpr std::chrono::milliseconds kDefaultStallLimit{30'000};

struct Settings {
  std::mutex mutex;
  std::chrono::milliseconds stallLimit = kDefaultStallLimit;
  std::string trustAnchors;
};

Settings& settings() {
  static auto* instance = new Settings();
  return *instance;
}

}  // namespace

std::chrono::milliseconds stallLimit() {
  std::lock_guard lock(settings().mutex);
  return settings().stallLimit;
}

std::string trustAnchorsFile() {
  std::lock_guard lock(settings().mutex);
  return settings().trustAnchors;
}

}  // namespace avfoundation::internal

namespace avfoundation::standin {

void setNetworkStallLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(internal::settings().mutex);
  internal::settings().stallLimit = limit.count() > 0 ? limit : internal::kDefaultStallLimit;
}

void setMediaTrustAnchors(const std::string& pemFile) {
  std::lock_guard lock(internal::settings().mutex);
  internal::settings().trustAnchors = pemFile;
}

}  // namespace avfoundation::standin
