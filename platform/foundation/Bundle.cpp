/*
 * Finds resource files by name in one folder, which for the main bundle lies beside the running
 * executable.
 */
#include "Bundle.h"

#include <string>
#include <system_error>

namespace foundation {
namespace {

// A slash or a dot name could lead out of the folder, and a NUL would cut the path short in system
// calls.
bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::filesystem::path executableFolder() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : executable.parent_path();
}

}  // namespace

const Bundle& Bundle::main() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static const auto* bundle = new Bundle(executableFolder() / "resources");
  return *bundle;
}

std::optional<URL> Bundle::urlForResource(std::string_view name, std::string_view extension) const {
  std::string fileName(name);
  if (!extension.empty()) fileName += "." + std::string(extension);
  // Checked after joining, so the extension is held to the same rule.
  if (!isPlainFileName(fileName)) return std::nullopt;
  std::error_code error;
  auto path = std::filesystem::absolute(resourcePath_ / fileName, error);
  if (error || !std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return URL::fileURL(path.string());
}

}  // namespace foundation
