// Opens a media URL with libavformat under the stand-in's input rules: which
// schemes, protocols and demuxers each kind of URL may use, what every nested
// open must satisfy, and how long a stalled network operation may last.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Result.h"

namespace avfoundation::internal {

using HTTPHeaders = std::map<std::string, std::string>;

// The text of an FFmpeg error code.
std::string describeAVError(int code);
// The failure the stand-in reports for most export and asset errors.
foundation::Error avFoundationError(long code, const std::string& cause);

class MediaInput {
 public:
  // `cancelled`, when given, ends any blocking operation once it turns true.
  static foundation::Result<std::unique_ptr<MediaInput>> open(const std::string& url, const HTTPHeaders& headers,
                                                              std::shared_ptr<std::atomic<bool>> cancelled = {});
  ~MediaInput();
  MediaInput(const MediaInput&) = delete;
  MediaInput& operator=(const MediaInput&) = delete;

  AVFormatContext* context() const { return context_; }
  bool isRemote() const { return remote_; }
  // A media playlist without an end: a live stream.
  bool isLive() const { return live_; }
  // The time of the first sample, in AV_TIME_BASE units; media times count from it.
  std::int64_t startTime() const;

  // The next packet, 0 or an FFmpeg error (AVERROR_EOF at the end). A nested
  // open that failed (a segment or key), or a nested read that ended in an
  // error (a reset, a body cut short), turns into an error here, where the
  // demuxer would skip it and leave a hole.
  int readPacket(AVPacket* packet);
  int seek(int streamIndex, std::int64_t timestamp, int flags);
  // Why the last failing call failed: the failed nested open, or the code's text.
  std::string failureCause(int code) const;
  bool wasCancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  MediaInput() = default;
  foundation::Result<void> openRemotePlaylistAware(const std::string& url);
  foundation::Result<void> finishOpen(const std::string& url, AVDictionary** options);
  void armDeadline();
  static int interrupt(void* opaque);
  static int ioOpen(AVFormatContext* context, AVIOContext** pb, const char* url, int flags, AVDictionary** options);
  int openNested(AVIOContext** pb, const std::string& url, int flags, AVDictionary** options);
  static int ioClose(AVFormatContext* context, AVIOContext* pb);
  void setNetworkOptions(AVDictionary** options, const std::string& url) const;

  AVFormatContext* context_ = nullptr;
  AVIOContext* customIO_ = nullptr;
  std::string memoryPlaylist_;
  std::string topURL_;
  bool remote_ = false;
  bool live_ = false;
  int opens_ = 0;
  std::string userAgent_;
  std::string headerBlock_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::atomic<std::int64_t> deadlineNs_{0};
  std::atomic<bool> stalled_{false};
  mutable std::mutex failureMutex_;
  std::optional<std::string> nestedFailure_;
  std::map<AVIOContext*, std::string> nestedURLs_;  // open nested inputs, under failureMutex_
};

// Deleters for FFmpeg's objects.
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

}  // namespace avfoundation::internal
