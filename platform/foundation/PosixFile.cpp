/*
 * Wraps writes and reads on descriptors so that signals do not cut them short, and turns errno
 * values into Cocoa errors. Callers pass the errno of a failure to the error builder with the
 * action and path. That builder picks a code from a table and adds the system's message text.
 */
#include "PosixFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/CocoaError.h"

namespace foundation::posix {
namespace {

std::int64_t cocoaCode(int err, Access access) {
  switch (err) {
    case ENOENT:
      return NSFileNoSuchFileError;
    case EEXIST:
      return NSFileWriteFileExistsError;
    case EACCES:
    case EPERM:
    case EROFS:
      return NSFileWriteNoPermissionError;
    case ENAMETOOLONG:
      return NSFileWriteInvalidFileNameError;
    case ENOSPC:
    case EDQUOT:
      return NSFileWriteOutOfSpaceError;
    default:
      return access == Access::writing ? NSFileWriteUnknownError : NSFileReadUnknownError;
  }
}

}  // namespace

Error fileError(int err, std::string_view action, const std::string& path, Access access) {
  return Error{NSCocoaErrorDomain, cocoaCode(err, access),
               "Could not " + std::string(action) + " \"" + path + "\": " + std::strerror(err)};
}

int writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  // After 4 of 10 bytes are written, the pointer moves by 4 and 6 remain; a size of 0 makes no
  // call at all.
  while (size > 0) {
    ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

long readSome(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t count = ::read(fd, buffer, size);
    // A count of 0, the end of the file, is returned like any other.
    if (count >= 0 || errno != EINTR) return count;
  }
}

int closeFile(int fd) { return ::close(fd); }

}  // namespace foundation::posix
