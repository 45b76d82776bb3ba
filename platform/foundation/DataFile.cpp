/*
 * Reads a whole file into memory up to a limit, and writes one either in place or through a
 * temporary file. All paths work on raw descriptors with the posix helpers and turn the first
 * errno into an Error. That errno is saved before any clean-up call, which could overwrite it.
 */
#include "foundation/DataFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "PosixFile.h"
#include "foundation/FileManager.h"

namespace foundation {
namespace {

using posix::Access;
using posix::fileError;

// The old content is gone as soon as the file opens, so a failure later leaves a short file.
Result<void> writeInPlace(const Data& data, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fileError(errno, "write", path, Access::writing);
  int failure = posix::writeAll(fd, data.data(), data.size());
  // Closing can report a late write error, but it must not hide an earlier one.
  if (posix::closeFile(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) return fileError(failure, "write", path, Access::writing);
  return {};
}

// "a" gives ".", "/a" gives "/" and "/x/a" gives "/x".
std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<void> writeAtomically(const Data& data, const std::string& path) {
  // The same folder means the same file system, which rename needs. mkostemp replaces the X's in
  // this very string, so it holds the real name from then on.
  std::string temporary = folderOf(path) + "/." + nameOf(path) + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fileError(errno, "write", path, Access::writing);
  // mkostemp creates the file for its owner alone; this gives it the usual mode, whatever the
  // umask.
  int failure = ::fchmod(fd, 0644) != 0 ? errno : 0;
  if (failure == 0) failure = posix::writeAll(fd, data.data(), data.size());
  // Synced before the rename, so that after a crash the destination's name does not stand for
  // content that never reached the disk.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (posix::closeFile(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return fileError(failure, "write", path, Access::writing);
  }
  return {};
}

}  // namespace

Result<Data> dataContentsOf(const URL& url, std::size_t maxBytes) {
  if (!url.isFileURL()) {
    return Error{NSCocoaErrorDomain, NSFileReadUnsupportedSchemeError,
                 "Could not read \"" + url.absoluteString() + "\": not a file URL"};
  }
  const std::string path = url.path();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError(errno, "read", path, Access::reading);
  Data data;
  char buffer[64 * 1024];
  int failure = 0;
  bool tooLarge = false;
  for (;;) {
    long count = posix::readSome(fd, buffer, sizeof buffer);
    if (count < 0) failure = errno;
    if (count <= 0) break;
    // Counts the bytes really read, so the limit also holds for a file that grows meanwhile.
    // Checking before the insert keeps data within maxBytes.
    if (data.size() + static_cast<std::size_t>(count) > maxBytes) {
      tooLarge = true;
      break;
    }
    data.insert(data.end(), buffer, buffer + count);
  }
  posix::closeFile(fd);
  if (tooLarge) {
    return Error{NSCocoaErrorDomain, NSFileReadTooLargeError,
                 "Could not read \"" + path + "\": the file is larger than " + std::to_string(maxBytes) + " bytes"};
  }
  if (failure != 0) return fileError(failure, "read", path, Access::reading);
  return data;
}

Result<void> writeData(const Data& data, const URL& url, DataWriting writing) {
  const std::string path = url.path();
  return writing == DataWriting::atomic ? writeAtomically(data, path) : writeInPlace(data, path);
}

}  // namespace foundation
