// The JavaScript module "LocalAsr": short audio (a remote URL, a file URL or
// a path) turned into text by the phone's speech recogniser, on the device
// when it can, and audio files prepared for recognition in the cloud. The
// model methods answer fixed values: the system recogniser is the only engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jshost/Module.h"
#include "jshost/Promise.h"

namespace vesk::device {

// The device profile for a machine with this much memory and these cores.
jshost::Dictionary asrDeviceProfile(std::uint64_t physicalMemory, int cpuCores);
// Milliseconds since the call, cut to an integer; 1 below 2.
std::int64_t asrElapsedMs(double elapsedMs);

class LocalAsrModule : public jshost::EventEmitter {
 public:
  std::vector<std::string> supportedEvents() const override;

  void getDeviceAsrProfile(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void getPluginStatus(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void downloadPlugin(const std::string& modelId, const std::string& url, const std::string& expectedSha256,
                      jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void cancelPluginDownload(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void uninstallPlugin(const std::string& modelId, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void clearPartialDownload(const std::string& modelId, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void transcribeLocal(const std::string& modelId, const std::string& engineType, const std::string& audioUrl,
                       const jshost::Dictionary& headers, const jshost::Dictionary& options,
                       jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void prepareAudioForCloud(const std::string& audioUrl, const jshost::Dictionary& headers,
                            jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void cleanupTempFile(const std::string& filePath, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
};

}  // namespace vesk::device
