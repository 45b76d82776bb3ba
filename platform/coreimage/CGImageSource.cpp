#include "coreimage/CGImageSource.h"

#include <fstream>
#include <iterator>

namespace coreimage {
namespace {

std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  char chunk[65536];
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + file.gcount());
    if (bytes.size() > limit) return std::nullopt;
  }
  if (file.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::shared_ptr<CGImageSource> CGImageSource::createWithURL(const foundation::URL& url) {
  if (!url.isFileURL()) return nullptr;
  auto bytes = readFile(url.path(), kMaxSourceBytes);
  if (!bytes) return nullptr;
  return std::make_shared<CGImageSource>(std::move(*bytes));
}

std::shared_ptr<CGImageSource> CGImageSource::createWithData(std::vector<std::uint8_t> data) {
  return std::make_shared<CGImageSource>(std::move(data));
}

std::optional<CGImageProperties> CGImageSource::copyPropertiesAtIndex(std::size_t index) const {
  if (index != 0) return std::nullopt;
  auto size = imagePixelSize(data_);
  if (!size) return std::nullopt;
  return CGImageProperties{size->width, size->height};
}

}  // namespace coreimage
