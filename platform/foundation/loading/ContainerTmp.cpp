#include "foundation/loading/ContainerTmp.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace foundation::loading {
namespace {

std::string containerRoot() {
  if (const char* root = std::getenv("VESK_CONTAINER_ROOT"); root && *root) return root;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::string(data) + "/vesk/container";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/vesk/container";
}

}  // namespace

std::string containerTmpFolder() {
  std::string folder = containerRoot() + "/tmp";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

}  // namespace foundation::loading
