// Stand-in for the PAG player's animation file. No Linux library plays PAG,
// so loading only checks the format's magic; nothing else is parsed.
#pragma once

#include <memory>
#include <string>

namespace pag {

class PAGFile {
 public:
  // The file at the path when it is readable and begins with "PAG" (and the
  // controls do not refuse the path); else none. Any thread.
  static std::shared_ptr<PAGFile> Load(const std::string& path);

  explicit PAGFile(std::string path) : path_(std::move(path)) {}
  PAGFile(const PAGFile&) = delete;
  PAGFile& operator=(const PAGFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace pag
