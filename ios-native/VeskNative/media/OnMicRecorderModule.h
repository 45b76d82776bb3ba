// The JavaScript module "OnMicRecorder": records an idol's on-mic HTTP-FLV
// audio stream into a file of the records folder ("OnMicRecordings" in
// Documents). One recording at a time; the stream is read by a URL session
// per opened URL, demultiplexed on the fly into a raw capture file, and
// finalised into an MP3, an M4A (exported) or, failing that, an AAC file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FileHandle.h"
#include "foundation/Result.h"
#include "foundation/URL.h"
#include "foundation/URLSession.h"
#include "jshost/Module.h"
#include "jshost/Promise.h"
#include "media/OnMicFlvDemuxer.h"

namespace vesk::media {

// The recorder's file writes, moves and export, behind one small interface
// so that they can be held or made to fail.
class OnMicMediaFiles {
 public:
  struct ExportOutcome {
    bool completed = false;
    // The source asset's duration in seconds; NaN when unknown.
    double sourceDurationSec = 0;
  };
  using ExportCompletion = std::function<void(ExportOutcome)>;

  virtual ~OnMicMediaFiles() = default;
  virtual foundation::Result<void> write(foundation::FileHandle& file, const std::vector<std::uint8_t>& bytes);
  // Never replaces an existing destination.
  virtual foundation::Result<void> move(const foundation::URL& source, const foundation::URL& destination);
  // Starts an Apple M4A export of `source` into `destination`; false when no
  // export session can be made. The completion runs on the export's queue.
  virtual bool startM4AExport(const foundation::URL& source, const foundation::URL& destination,
                              ExportCompletion completion);
};

class OnMicRecorderModule : public jshost::EventEmitter {
 public:
  using Clock = std::function<std::int64_t()>;  // epoch milliseconds

  OnMicRecorderModule();

  // Replaces the clock and the file operations; either may be null to keep it.
  void replaceSeams(std::shared_ptr<OnMicMediaFiles> files, Clock clock);

  std::vector<std::string> supportedEvents() const override;
  void startObserving() override;
  void stopObserving() override;
  void invalidate() override;

  void startRecording(const jshost::Dictionary& params, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void stopRecording(const std::string& reason, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void updateStreamUrl(const std::string& sid, const std::string& newUrl);
  void getState(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void recoverOrphanedRecordings(jshost::PromiseResolve resolve, jshost::PromiseReject reject);

  // The stream's URL-session callbacks, on its delegate queue.
  void didReceiveResponse(const std::shared_ptr<foundation::URLSession>& session,
                          const std::shared_ptr<foundation::URLSessionDataTask>& task,
                          const std::shared_ptr<const foundation::URLResponse>& response,
                          std::function<void(foundation::URLSessionResponseDisposition)> completionHandler);
  void didReceiveData(const std::shared_ptr<foundation::URLSession>& session,
                      const std::shared_ptr<foundation::URLSessionDataTask>& task,
                      const std::vector<std::uint8_t>& data);
  void didComplete(const std::shared_ptr<foundation::URLSession>& session,
                   const std::shared_ptr<foundation::URLSessionTask>& task,
                   const std::optional<foundation::Error>& error);

 private:
  // What finalisation works from, copied under the lock at its start.
  struct Ending {
    std::string sessionId, memberId, memberName, avatar, mode, reason;
    std::int64_t startedAt = 0;
    std::int64_t bytesWritten = 0;
    std::int64_t elapsedDurationSec = 1;
    bool isMp3 = false;
    std::optional<foundation::URL> rawFile;
  };
  struct Stream {
    std::shared_ptr<foundation::URLSessionDataTask> task;
    std::shared_ptr<foundation::URLSession> session;
    void cancel() const;
  };

  bool isCurrentLocked(const foundation::URLSession* session, const foundation::URLSessionTask* task) const;
  void openStreamLocked(const foundation::URL& url);
  Stream takeStreamLocked();
  void openRawFileLocked();
  void requestUrlRefresh();
  void emitState(bool force);
  jshost::Dictionary stateSnapshotLocked(std::int64_t nowMs) const;
  void finishStream();

  void finalizeRecording();
  Ending takeEndingLocked();
  void finishMp3(const Ending& ending, const std::string& stem);
  void finishWithoutExport(const Ending& ending, const std::string& stem);
  void finishExport(const Ending& ending, const std::string& stem, const OnMicMediaFiles::ExportOutcome& outcome);
  jshost::Dictionary fileKeptAs(const Ending& ending, const std::string& stem, const char* extension,
                                std::int64_t durationSec, bool readSize);
  void finishRecording(const Ending& ending, const std::string& stem, jshost::Array files);

  mutable std::mutex lock_;
  bool hasListeners_ = false;
  std::string status_ = "idle";
  std::string sessionId_;
  std::string streamUrl_;
  std::string memberId_;
  std::string memberName_;
  std::string avatar_;
  std::string mode_ = "big";
  std::int64_t startedAt_ = 0;
  std::int64_t bytesWritten_ = 0;
  std::int64_t reconnectCount_ = 0;
  bool stopping_ = false;
  std::string stopReason_ = "user";
  bool refreshRequested_ = false;
  Stream stream_;
  OnMicFlvDemuxer demuxer_;  // the receive buffer, the AAC parameters and the MP3 flag
  std::optional<foundation::URL> rawAudioURL_;
  std::unique_ptr<foundation::FileHandle> fileHandle_;
  std::int64_t lastStateEmitMs_ = 0;
  std::vector<std::uint8_t> writeBuffer_;
  std::shared_ptr<OnMicMediaFiles> files_;
  Clock clock_;
  std::shared_ptr<foundation::URLSessionDelegate> streamDelegate_;
};

}  // namespace vesk::media
