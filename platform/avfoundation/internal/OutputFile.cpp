/*
 * Creates the export's file and joins it to FFmpeg through AVIO callbacks. create() yields the
 * object, attach() gives its context to a muxer, and flush() pushes out what is buffered before
 * destruction. The main context moves the descriptor's own offset, while each reader from
 * openReader() keeps a separate position over the same descriptor. Writes and reads hold the
 * control's gate while they test for cancellation and do their I/O.
 */
#include "avfoundation/internal/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace avfoundation::internal {
namespace {

constexpr int kBufferSize = 1 << 16;

// A reading view of the output with a position of its own.
struct Reader {
  int fd;
  ExportControl* control;
  std::int64_t position = 0;
};

// Only works out the target and moves nothing; a negative result is an AVERROR code. In a file of
// 1000 bytes, SEEK_END with offset -8 gives 992.
std::int64_t seekPosition(int fd, std::int64_t current, std::int64_t offset, int whence) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return AVERROR(errno);
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return info.st_size;
    case SEEK_SET:
      return offset;
    case SEEK_CUR:
      return current + offset;
    case SEEK_END:
      return info.st_size + offset;
    default:
      return AVERROR(EINVAL);
  }
}

int readerRead(void* opaque, std::uint8_t* buffer, int size) {
  auto* reader = static_cast<Reader*>(opaque);
  std::lock_guard lock(reader->control->gate);
  if (reader->control->isCancelled()) return AVERROR_EXIT;
  ssize_t count;
  // pread() leaves the descriptor's offset alone, so the muxer's next write still lands where it
  // would have.
  do count = pread(reader->fd, buffer, static_cast<std::size_t>(size), reader->position);
  while (count < 0 && errno == EINTR);
  if (count < 0) return AVERROR(errno);
  if (count == 0) return AVERROR_EOF;
  reader->position += count;
  return static_cast<int>(count);
}

std::int64_t readerSeek(void* opaque, std::int64_t offset, int whence) {
  auto* reader = static_cast<Reader*>(opaque);
  std::int64_t target = seekPosition(reader->fd, reader->position, offset, whence);
  if (target >= 0 && (whence & ~AVSEEK_FORCE) != AVSEEK_SIZE) reader->position = target;
  return target;
}

}  // namespace

foundation::Result<std::unique_ptr<OutputFile>> OutputFile::create(const std::string& path, ExportControl& control) {
  std::lock_guard lock(control.gate);
  if (control.isCancelled()) return avFoundationError(-11800, "cancelled");
  // O_EXCL makes the existence test and the creation one step, so a file that appears just before
  // the call is not overwritten.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST)
    return foundation::Error{"AVFoundationErrorDomain", -11823, "Cannot Save: a file already exists at " + path};
  if (fd < 0) return avFoundationError(-11800, std::string("cannot create the output: ") + std::strerror(errno));
  std::unique_ptr<OutputFile> file(new OutputFile(fd, control));
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
  file->io_ = avio_alloc_context(buffer, kBufferSize, 1, file.get(), read, write, seek);
  if (!file->io_) {
    // The destructor closes the descriptor but sees a null io_, so the buffer must be freed here.
    av_free(buffer);
    return avFoundationError(-11800, "out of memory");
  }
  return file;
}

// Nothing is flushed here: bytes still buffered are lost unless flush() ran before, and the muxer
// must no longer use io_.
OutputFile::~OutputFile() {
  if (io_) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  ::close(fd_);
}

void OutputFile::attach(AVFormatContext* muxer) {
  muxer->pb = io_;
  muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
  muxer->opaque = this;
  muxer->io_open = openReader;
  muxer->io_close2 = closeReader;
}

void OutputFile::flush() {
  if (!control_.isCancelled()) avio_flush(io_);
}

int OutputFile::write(void* opaque, std::uint8_t* buffer, int size) {
  auto* file = static_cast<OutputFile*>(opaque);
  std::lock_guard lock(file->control_.gate);
  if (file->control_.isCancelled()) return AVERROR_EXIT;
  int written = 0;
  // One call may take only part: if 40000 of 65536 bytes go out, the next round writes the other
  // 25536 from offset 40000.
  while (written < size) {
    ssize_t count = ::write(file->fd_, buffer + written, static_cast<std::size_t>(size - written));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return AVERROR(errno);
    written += static_cast<int>(count);
  }
  return written;
}

int OutputFile::read(void* opaque, std::uint8_t* buffer, int size) {
  auto* file = static_cast<OutputFile*>(opaque);
  std::lock_guard lock(file->control_.gate);
  if (file->control_.isCancelled()) return AVERROR_EXIT;
  ssize_t count;
  do count = ::read(file->fd_, buffer, static_cast<std::size_t>(size));
  while (count < 0 && errno == EINTR);
  if (count < 0) return AVERROR(errno);
  return count == 0 ? AVERROR_EOF : static_cast<int>(count);
}

std::int64_t OutputFile::seek(void* opaque, std::int64_t offset, int whence) {
  auto* file = static_cast<OutputFile*>(opaque);
  std::lock_guard lock(file->control_.gate);
  if (file->control_.isCancelled()) return AVERROR_EXIT;
  std::int64_t current = lseek(file->fd_, 0, SEEK_CUR);
  std::int64_t target = seekPosition(file->fd_, current, offset, whence);
  // Errors and size queries return before lseek(), so the write position is unchanged.
  if (target < 0 || (whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) return target;
  return lseek(file->fd_, target, SEEK_SET) < 0 ? AVERROR(errno) : target;
}

// The URL is ignored: whatever the muxer asks to read, it gets this same output, starting at
// position 0.
int OutputFile::openReader(AVFormatContext* muxer, AVIOContext** pb, const char*, int flags, AVDictionary**) {
  if (flags & AVIO_FLAG_WRITE) return AVERROR(EPERM);
  auto* file = static_cast<OutputFile*>(muxer->opaque);
  auto* reader = new Reader{file->fd_, &file->control_};
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
  *pb = avio_alloc_context(buffer, kBufferSize, 0, reader, readerRead, nullptr, readerSeek);
  if (!*pb) {
    av_free(buffer);
    delete reader;
    return AVERROR(ENOMEM);
  }
  return 0;
}

int OutputFile::closeReader(AVFormatContext* muxer, AVIOContext* pb) {
  auto* file = static_cast<OutputFile*>(muxer->opaque);
  // The main context belongs to the destructor; only readers are freed here, and the shared
  // descriptor stays open.
  if (!pb || pb == file->io_) return 0;
  delete static_cast<Reader*>(pb->opaque);
  av_freep(&pb->buffer);
  avio_context_free(&pb);
  return 0;
}

}  // namespace avfoundation::internal
