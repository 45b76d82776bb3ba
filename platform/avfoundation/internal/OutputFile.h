// The export's output: a file created only if it does not exist yet, written
// through FFmpeg callbacks that stop for good once the export is cancelled.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <memory>
#include <string>

#include "avfoundation/internal/ExportJob.h"
#include "foundation/Result.h"

namespace avfoundation::internal {

class OutputFile {
 public:
  static foundation::Result<std::unique_ptr<OutputFile>> create(const std::string& path, ExportControl& control);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  AVIOContext* io() const { return io_; }
  // Lets a muxer read back what it wrote (the faststart pass does).
  void attach(AVFormatContext* muxer);
  // Flushes what is buffered, unless cancelled.
  void flush();

 private:
  OutputFile(int fd, ExportControl& control) : fd_(fd), control_(control) {}
  static int write(void* opaque, std::uint8_t* buffer, int size);
  static int read(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
  static int openReader(AVFormatContext* muxer, AVIOContext** pb, const char* url, int flags, AVDictionary** options);
  static int closeReader(AVFormatContext* muxer, AVIOContext* pb);

  int fd_;
  ExportControl& control_;
  AVIOContext* io_ = nullptr;
};

}  // namespace avfoundation::internal
