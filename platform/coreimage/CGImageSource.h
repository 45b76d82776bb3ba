// Stand-in for ImageIO's image source: the properties of the first image of
// a file or of data, read from its header. PNG and JPEG only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "coreimage/ImageCodec.h"
#include "foundation/Data.h"
#include "foundation/URL.h"

namespace coreimage {

struct CGImageProperties {
  int pixelWidth = 0;
  int pixelHeight = 0;
};

class CGImageSource {
 public:
  // Null when the URL is not a file URL or the file cannot be read (or is
  // larger than kMaxSourceBytes).
  static std::shared_ptr<CGImageSource> createWithURL(const foundation::URL& url);
  static std::shared_ptr<CGImageSource> createWithData(foundation::Data data);

  static constexpr std::size_t kMaxSourceBytes = 64u << 20;

  // None when the data holds no PNG or JPEG, or for an index past the first.
  std::optional<CGImageProperties> copyPropertiesAtIndex(std::size_t index) const;

  explicit CGImageSource(foundation::Data data) : data_(std::move(data)) {}

 private:
  foundation::Data data_;
};

}  // namespace coreimage
