// The JavaScript module "HlsDownloader": saves an HLS stream as one MP4 file
// through an export session, reports "HlsDownloadProgress" and stops a
// download by its task id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "avfoundation/AVAssetExportSession.h"
#include "foundation/URL.h"
#include "jshost/Module.h"
#include "jshost/Promise.h"

namespace vesk::media {

class HlsDownloaderModule : public jshost::EventEmitter {
 public:
  std::vector<std::string> supportedEvents() const override;
  void startObserving() override;
  void stopObserving() override;

  void downloadToMp4(const std::string& taskId, const std::string& m3u8Url, const std::string& outputUri,
                     const jshost::Dictionary& headers, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  // The three stops are one: there is no pause and resume.
  void cancelDownload(const std::string& taskId);
  void pauseDownload(const std::string& taskId);
  void cleanupTask(const std::string& taskId);

  // The body of a progress event: `totalBytes` is the size over the fraction
  // done, 0 until more than one per cent is done.
  static jshost::Dictionary progressBody(const std::string& taskId, std::int64_t sizeBytes, float progress);

 private:
  struct Download;
  using SessionPtr = std::shared_ptr<avfoundation::AVAssetExportSession>;

  struct Ticks;

  void start(const std::shared_ptr<Download>& download);
  void tick(Ticks& ticks);
  static void complete(const std::weak_ptr<HlsDownloaderModule>& module, const Download& download);
  void finish(const Download& download);
  bool listening();

  // Guards the three fields below; nothing else is locked while it is held,
  // and sessions are cancelled only after it is released.
  std::mutex lock_;
  std::map<std::string, SessionPtr> activeSessions_;
  std::set<std::string> cancelledTasks_;
  bool hasListeners_ = false;
};

}  // namespace vesk::media
