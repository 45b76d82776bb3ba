// Stand-in for AVFoundation's export session, over libavformat and
// libavcodec: writes an asset, or a time range of it, into an MPEG-4 or
// Apple M4A file.
//
// - Passthrough copies the streams, from the keyframe at or before the
//   range's start (the pre-roll hidden by an edit list).
// - HighestQuality copies when every codec fits MPEG-4, else encodes H.264
//   and AAC, cut exactly to the range.
// - AppleM4A writes the audio only: AAC copied, anything else encoded.
//
// The output grows at `outputURL` while it is written; an existing file makes
// the export fail (-11823). Failures are AVFoundationErrorDomain -11800 with
// the cause in the description. Live streams cannot be exported.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "avfoundation/AVURLAsset.h"
#include "avfoundation/CMTime.h"
#include "foundation/Error.h"
#include "foundation/URL.h"

namespace avfoundation {

inline constexpr const char* AVAssetExportPresetPassthrough = "AVAssetExportPresetPassthrough";
inline constexpr const char* AVAssetExportPresetHighestQuality = "AVAssetExportPresetHighestQuality";
inline constexpr const char* AVAssetExportPresetAppleM4A = "AVAssetExportPresetAppleM4A";
inline constexpr const char* AVFileTypeMPEG4 = "public.mpeg-4";
inline constexpr const char* AVFileTypeAppleM4A = "com.apple.m4a-audio";

enum class AVAssetExportSessionStatus { unknown, waiting, exporting, completed, failed, cancelled };

namespace internal {
struct ExportControl;
}

class AVAssetExportSession : public std::enable_shared_from_this<AVAssetExportSession> {
 public:
  // Opens the asset (blocking): Passthrough when every codec fits MPEG-4,
  // HighestQuality with any audio or video track, AppleM4A with an audio
  // track; nothing when the asset cannot be opened.
  static std::vector<std::string> exportPresets(const std::shared_ptr<AVURLAsset>& asset);

  // None for an unknown preset, or for a local asset that cannot be opened or
  // has nothing the preset writes. A remote asset is not opened here: its
  // failure comes as a failed export.
  static std::shared_ptr<AVAssetExportSession> make(std::shared_ptr<AVURLAsset> asset, const std::string& presetName);
  ~AVAssetExportSession();

  const std::shared_ptr<AVURLAsset>& asset() const { return asset_; }
  const std::string& presetName() const { return preset_; }

  std::optional<foundation::URL> outputURL() const;
  void setOutputURL(foundation::URL url);
  std::string outputFileType() const;
  void setOutputFileType(std::string type);
  bool shouldOptimizeForNetworkUse() const;
  // The index in front of the media (faststart).
  void setShouldOptimizeForNetworkUse(bool optimize);
  std::optional<CMTimeRange> timeRange() const;
  // Past the end the range is cut there; a start at or past the end fails.
  void setTimeRange(CMTimeRange range);

  // Runs once; the completion runs on the export's own thread.
  void exportAsynchronously(std::function<void()> completion);
  // Ends the export as cancelled, even when the input then reports its end.
  // Once this returns, the export never touches its output again.
  void cancelExport();

  AVAssetExportSessionStatus status() const;
  std::optional<foundation::Error> error() const;
  // Written media time over the range's length, 0 to 1, never decreasing.
  float progress() const;

  AVAssetExportSession(std::shared_ptr<AVURLAsset> asset, std::string preset);

 private:
  void run(std::function<void()> completion);

  std::shared_ptr<AVURLAsset> asset_;
  std::string preset_;
  std::unique_ptr<internal::ExportControl> control_;
  mutable std::mutex mutex_;
  std::optional<foundation::URL> outputURL_;
  std::string fileType_;
  bool optimize_ = false;
  std::optional<CMTimeRange> range_;
  AVAssetExportSessionStatus status_ = AVAssetExportSessionStatus::unknown;
  std::optional<foundation::Error> error_;
  bool started_ = false;
};

}  // namespace avfoundation
