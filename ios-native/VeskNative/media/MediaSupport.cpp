/*
 * Small helpers over the asset options and the file manager; a folder or size that cannot be had
 * comes back as none or 0 instead of an error.
 */
#include "media/MediaSupport.h"

#include "foundation/FileManager.h"

namespace vesk::media {

avfoundation::AVURLAssetOptions assetOptionsWithHeaders(const jshost::Dictionary& headers) {
  avfoundation::HTTPHeaderFields fields;
  for (const auto& [name, value] : headers) {
    // Returns at once, dropping the fields gathered so far, so a request goes out with the full
    // set of headers or with none of them.
    if (!value.isString()) return {};
    fields.emplace(name, value.asString());
  }
  if (fields.empty()) return {};
  return {{avfoundation::AVURLAssetHTTPHeaderFieldsKey, std::move(fields)}};
}

std::optional<foundation::URL> cachesFolder() {
  auto folders = foundation::FileManager::defaultManager().urls(foundation::SearchPathDirectory::cachesDirectory,
                                                                foundation::SearchPathDomainMask::userDomainMask);
  if (folders.empty()) return std::nullopt;
  return folders.front();
}

std::int64_t fileSizeAt(const foundation::URL& url) {
  auto attributes = foundation::FileManager::defaultManager().attributesOfItem(url.path());
  return attributes ? static_cast<std::int64_t>(attributes.value().size) : 0;
}

}  // namespace vesk::media
