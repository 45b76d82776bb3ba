/*
 * Owns one file descriptor for writing; fd_ is -1 once closed, and a later write then fails with
 * EBADF.
 */
#include "foundation/FileHandle.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "PosixFile.h"

namespace foundation {

std::unique_ptr<FileHandle> FileHandle::forWritingAtPath(const std::string& path) {
  // Neither creates nor truncates: old bytes beyond those written stay.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<FileHandle>(new FileHandle(fd, path));
}

// An error is lost here; call close() to learn of it.
FileHandle::~FileHandle() { (void)close(); }

Result<void> FileHandle::write(const void* bytes, std::size_t size) {
  if (fd_ < 0) return posix::fileError(EBADF, "write", path_, posix::Access::writing);
  if (int failure = posix::writeAll(fd_, bytes, size); failure != 0) {
    return posix::fileError(failure, "write", path_, posix::Access::writing);
  }
  return {};
}

Result<void> FileHandle::close() {
  if (fd_ < 0) return {};
  // Cleared before closing, so a failed close is not tried again on a number that may already
  // belong to another file.
  int fd = std::exchange(fd_, -1);
  if (posix::closeFile(fd) != 0) return posix::fileError(errno, "close", path_, posix::Access::writing);
  return {};
}

}  // namespace foundation
