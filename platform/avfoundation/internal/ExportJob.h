// One export, as the session hands it to its thread, and what the thread and
// the session share while it runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "avfoundation/internal/MediaInput.h"
#include "foundation/Result.h"

namespace avfoundation::internal {

enum class Preset { passthrough, highestQuality, appleM4A };

struct ExportJob {
  std::string url;
  HTTPHeaders headers;
  Preset preset = Preset::passthrough;
  bool appleM4A = false;  // the ipod muxer, else MP4
  std::string outputPath;
  bool faststart = false;
  bool hasRange = false;
  double rangeStart = 0;     // seconds of media time
  double rangeDuration = 0;  // may be infinite
};

struct ExportControl {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // Held whenever the output file is touched; a cancel takes it, so once the
  // cancel returns nothing touches the file again.
  std::mutex gate;
  std::atomic<float> progress{0};

  // Progress never goes back.
  void advance(float value);
  bool isCancelled() const { return cancelled->load(); }
};

// Runs the export to its end. A cancelled export may answer success: the
// caller decides from the cancel flag.
foundation::Result<void> runExport(const ExportJob& job, ExportControl& control);

}  // namespace avfoundation::internal
