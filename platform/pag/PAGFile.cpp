/*
 * Hands out a file object only after its first three bytes have been checked.
 */
#include "pag/PAGFile.h"

#include <fstream>

#include "pag/Playback.h"

namespace pag {

namespace {

bool readable(const std::string& path) {
  if (detail::isRefused(path)) return false;
  std::ifstream file(path, std::ios::binary);
  char magic[3] = {};
  // A file shorter than three bytes fails the read, so the comparison never sees a partial magic.
  return file.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "PAG";
}

}  // namespace

std::shared_ptr<PAGFile> PAGFile::Load(const std::string& path) {
  const bool loaded = readable(path);
  detail::trace((loaded ? "loaded " : "cannot load ") + path);
  return loaded ? std::make_shared<PAGFile>(path) : nullptr;
}

}  // namespace pag
