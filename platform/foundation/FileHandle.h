// Stand-in for Foundation's FileHandle, for writing. Writes are whole: short
// writes and interruptions are carried on. Not shared between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "foundation/Data.h"
#include "foundation/Result.h"

namespace foundation {

class FileHandle {
 public:
  // Opens an existing file for writing from its start; none when it cannot.
  static std::unique_ptr<FileHandle> forWritingAtPath(const std::string& path);
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  Result<void> write(const void* bytes, std::size_t size);
  Result<void> write(const Data& data) { return write(data.data(), data.size()); }
  // Closing twice is harmless; the destructor closes too.
  Result<void> close();

 private:
  FileHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace foundation
