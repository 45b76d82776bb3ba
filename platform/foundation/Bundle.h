// Stand-in for Foundation's bundle: the application's resources, which lie
// in the folder "resources" beside the executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/URL.h"

namespace foundation {

class Bundle {
 public:
  static const Bundle& main();
  explicit Bundle(std::filesystem::path resourcePath) : resourcePath_(std::move(resourcePath)) {}

  const std::filesystem::path& resourcePath() const { return resourcePath_; }
  // The file URL of the resource "name.extension"; nothing when it is missing
  // or when the name would reach outside the resources folder.
  std::optional<URL> urlForResource(std::string_view name, std::string_view extension) const;

 private:
  std::filesystem::path resourcePath_;
};

}  // namespace foundation
