#include "coreimage/CGImageSource.h"

#include "foundation/DataFile.h"

namespace coreimage {

std::shared_ptr<CGImageSource> CGImageSource::createWithURL(const foundation::URL& url) {
  auto bytes = foundation::dataContentsOf(url, kMaxSourceBytes);
  if (!bytes) return nullptr;
  return std::make_shared<CGImageSource>(std::move(bytes).value());
}

std::shared_ptr<CGImageSource> CGImageSource::createWithData(foundation::Data data) {
  return std::make_shared<CGImageSource>(std::move(data));
}

std::optional<CGImageProperties> CGImageSource::copyPropertiesAtIndex(std::size_t index) const {
  if (index != 0) return std::nullopt;
  auto size = imagePixelSize(data_);
  if (!size) return std::nullopt;
  return CGImageProperties{size->width, size->height};
}

}  // namespace coreimage
