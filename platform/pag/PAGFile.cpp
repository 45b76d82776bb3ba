#include "pag/PAGFile.h"

#include <fstream>

#include "pag/Playback.h"

namespace pag {

std::shared_ptr<PAGFile> PAGFile::Load(const std::string& path) {
  if (detail::isRefused(path)) return nullptr;
  std::ifstream file(path, std::ios::binary);
  char magic[3] = {};
  if (!file.read(magic, sizeof magic) || std::string_view(magic, sizeof magic) != "PAG") return nullptr;
  return std::make_shared<PAGFile>(path);
}

}  // namespace pag
