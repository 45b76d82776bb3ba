/*
 * Resolves a path to its absolute, link-free form one component at a time, and decides containment
 * by comparing two such forms as text. resolve keeps a queue of components still to walk and a
 * prefix already walked; a link puts its target's parts back at the front of the queue. isInside
 * passes both arguments through resolve, so its answer describes the file system at the moment of
 * the call.
 */
#include "VeskPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <filesystem>

namespace vesk::paths {
namespace {

constexpr int kMaxLinks = 40;

void appendComponents(std::string_view path, std::deque<std::string>& components, bool atFront) {
  std::deque<std::string> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    // "/a//./b/" yields "a" and "b". A ".." is kept, since what it means depends on the links
    // before it.
    if (!part.empty() && part != ".") parts.emplace_back(part);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  if (atFront) {
    components.insert(components.begin(), parts.begin(), parts.end());
  } else {
    components.insert(components.end(), parts.begin(), parts.end());
  }
}

std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

std::optional<std::string> linkTarget(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink cuts a long target without an error, so a full buffer counts as a failure.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<std::string> resolve(std::string_view path) {
  std::deque<std::string> pending;
  if (path.empty() || path.front() != '/') {
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    appendComponents(cwd.string(), pending, false);
  }
  appendComponents(path, pending, false);
  std::string resolved = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      // Applied only after earlier links are followed, so ".." leaves the link's target, not the
      // link's own folder; at "/" it stays there.
      resolved = parentOf(resolved);
      continue;
    }
    std::string next = joined(resolved, part);
    struct stat info {};
    // A component that lstat cannot read is kept as a plain name, which lets a path that does not
    // exist yet resolve.
    if (::lstat(next.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      // With "/a/l" linking to "../b", the queue becomes "..", "b" while resolved is still "/a",
      // giving "/b".
      auto target = linkTarget(next);
      if (!target || ++links > kMaxLinks) return std::nullopt;
      // The target's parts take the link's place; an absolute one starts over.
      appendComponents(*target, pending, true);
      if (!target->empty() && target->front() == '/') resolved.assign(1, '/');
      continue;
    }
    resolved = std::move(next);
  }
  return resolved;
}

bool isInside(std::string_view path, std::string_view folder) {
  auto resolvedPath = resolve(path);
  auto resolvedFolder = resolve(folder);
  if (!resolvedPath || !resolvedFolder) return false;
  const std::string& inner = *resolvedPath;
  // The root already ends in a slash; adding another would make a prefix that no resolved path
  // starts with.
  std::string prefix = *resolvedFolder == "/" ? "/" : *resolvedFolder + "/";
  return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace vesk::paths
