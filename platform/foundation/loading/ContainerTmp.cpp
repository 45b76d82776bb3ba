/*
 * Builds the path of the container's tmp folder and tries to create it; a failed creation goes
 * unreported and the path is returned anyway.
 */
#include "foundation/loading/ContainerTmp.h"

#include <filesystem>
#include <system_error>

#include "foundation/FoundationStandIn.h"

namespace foundation::loading {

std::string containerTmpFolder() {
  std::string folder = standin::containerRoot() + "/tmp";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

}  // namespace foundation::loading
