/*
 * Carries out file operations under a container folder, with controls that let tests move the
 * container, hide folders and make a copy fail. Standard folders are derived from containerRoot()
 * at each call and created on the way. Copying walks a tree recursively, and both moveItem and
 * replaceItemAt fall back on it when a rename would cross file systems. Results carry errno turned
 * into an Error, so errno is saved before further calls. The controls share one mutex that is not
 * recursive: code holding it must not call a function that locks it.
 */
#include "foundation/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "PosixFile.h"
#include "foundation/FoundationStandIn.h"

namespace foundation {
namespace {

using posix::Access;
using posix::fileError;

// What the standin functions set and the file operations consult; hold the mutex for every access.
struct FileControls {
  std::mutex mutex;
  std::string rootOverride;
  standin::HiddenFolders hidden = standin::HiddenFolders::none;
  // Planned for one copy only; takeCopyFailure empties it.
  std::optional<std::uint64_t> failCopyAfter;
  std::set<std::string> excludedFromBackup;
};

FileControls& controls() {
  static FileControls instance;
  return instance;
}

// An empty HOME counts as unset, and the user database is asked next.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  const passwd* user = ::getpwuid(::getuid());
  return user != nullptr ? user->pw_dir : "/";
}

// The first variable that is set and not empty wins. VESK_CONTAINER_ROOT is used as it stands, the
// others get a subfolder. containerRoot() calls this with the mutex held, so nothing here may lock
// it.
std::string environmentRoot() {
  if (const char* root = std::getenv("VESK_CONTAINER_ROOT"); root != nullptr && *root != '\0') return root;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
    return std::string(data) + "/vesk/container";
  }
  return homeFolder() + "/.local/share/vesk/container";
}

bool isHidden(SearchPathDirectory directory) {
  std::lock_guard lock(controls().mutex);
  switch (controls().hidden) {
    case standin::HiddenFolders::none:
      return false;
    case standin::HiddenFolders::applicationSupport:
      return directory == SearchPathDirectory::applicationSupportDirectory;
    case standin::HiddenFolders::applicationSupportAndCaches:
      return directory == SearchPathDirectory::applicationSupportDirectory ||
             directory == SearchPathDirectory::cachesDirectory;
  }
  return false;
}

std::optional<std::uint64_t> takeCopyFailure() {
  std::lock_guard lock(controls().mutex);
  // Reading and clearing under one lock ensures that two copies at once cannot both take the
  // failure.
  return std::exchange(controls().failCopyAfter, std::nullopt);
}

const char* relativeFolder(SearchPathDirectory directory) {
  switch (directory) {
    case SearchPathDirectory::documentDirectory:
      return "Documents";
    case SearchPathDirectory::libraryDirectory:
      return "Library";
    case SearchPathDirectory::cachesDirectory:
      return "Library/Caches";
    case SearchPathDirectory::applicationSupportDirectory:
      return "Library/Application Support";
  }
  return "";
}

// Made at each call, so the folder also appears under a root that was set a moment ago. A failure
// to create it is not reported here and shows when the folder is used.
URL containerFolder(const std::string& relative) {
  std::string path = standin::containerRoot() + "/" + relative;
  (void)FileManager::defaultManager().createDirectory(URL::fileURL(path), true);
  return URL::fileURL(path + "/");
}

Date toDate(const timespec& time) {
  // A Date is a double of seconds, which for present dates resolves about a quarter of a
  // microsecond, so the nanoseconds are rounded.
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(time.tv_sec) +
                                                         std::chrono::nanoseconds(time.tv_nsec)));
}

// Symbolic links show only in a mode that came from lstat; stat reports what they point to.
FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symbolicLink;
  return FileType::other;
}

// Does not follow links, so a link whose target is gone still counts as existing and occupies its
// name.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Follows links, so a link to a folder serves as a folder.
bool isDirectoryPath(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Bytes a copy may still write before the failure control strikes.
struct CopyBudget {
  // None means no limit. One budget is passed by reference through the whole tree, so the bytes of
  // all its files add up.
  std::optional<std::uint64_t> remaining;
};

Result<void> copyRegularFile(const std::string& source, const std::string& destination, mode_t mode,
                             CopyBudget& budget) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fileError(errno, "open", source, Access::reading);
  // O_EXCL refuses a name that is already taken, even by a link, so a copy does not write into a
  // file it did not create.
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    int err = errno;
    posix::closeFile(in);
    return fileError(err, "create", destination, Access::writing);
  }
  char buffer[64 * 1024];
  int failure = 0;
  std::string failedPath = destination;
  for (;;) {
    long count = posix::readSome(in, buffer, sizeof buffer);
    if (count <= 0) {
      if (count < 0) failure = errno, failedPath = source;
      break;
    }
    auto size = static_cast<std::size_t>(count);
    // Writes what the budget still allows and then fails as a full disk would. With 100000 bytes
    // and full buffers of 65536, the first leaves 34464, and of the second only 34464 are written.
    // A file that uses the budget up exactly still succeeds.
    if (budget.remaining && *budget.remaining < size) {
      (void)posix::writeAll(out, buffer, static_cast<std::size_t>(*budget.remaining));
      failure = ENOSPC;
      break;
    }
    if (budget.remaining) *budget.remaining -= size;
    if ((failure = posix::writeAll(out, buffer, size)) != 0) break;
  }
  posix::closeFile(in);
  if (posix::closeFile(out) != 0 && failure == 0) failure = errno;
  if (failure != 0) return fileError(failure, "copy to", failedPath, Access::writing);
  return {};
}

Result<void> copyTree(const std::string& source, const std::string& destination, CopyBudget& budget);

Result<void> copyFolder(const std::string& source, const std::string& destination, mode_t mode, CopyBudget& budget) {
  // The owner's rights are added so that the contents of a read-only folder can be copied into its
  // copy, which keeps them.
  if (::mkdir(destination.c_str(), (mode & 07777) | S_IRWXU) != 0) {
    return fileError(errno, "create folder", destination, Access::writing);
  }
  DIR* folder = ::opendir(source.c_str());
  if (folder == nullptr) return fileError(errno, "list", source, Access::reading);
  // Starts as success, which is the answer for an empty folder.
  Result<void> result;
  while (const dirent* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    result = copyTree(source + "/" + name, destination + "/" + name, budget);
    // Stops at the first failure and leaves the partial tree for copyItem to remove.
    if (!result) break;
  }
  ::closedir(folder);
  return result;
}

// Copies the link's text, not its target, so a relative link is resolved from its new place.
Result<void> copyLink(const std::string& source, const std::string& destination) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(source, error);
  if (error) return fileError(error.value(), "read link", source, Access::reading);
  if (::symlink(target.c_str(), destination.c_str()) != 0) {
    return fileError(errno, "create link", destination, Access::writing);
  }
  return {};
}

Result<void> copyTree(const std::string& source, const std::string& destination, CopyBudget& budget) {
  struct stat info {};
  // lstat keeps links as links; following them could copy a folder outside the tree or go round in
  // circles.
  if (::lstat(source.c_str(), &info) != 0) return fileError(errno, "copy", source, Access::reading);
  switch (typeOf(info.st_mode)) {
    case FileType::regular:
      return copyRegularFile(source, destination, info.st_mode, budget);
    case FileType::directory:
      return copyFolder(source, destination, info.st_mode, budget);
    case FileType::symbolicLink:
      return copyLink(source, destination);
    case FileType::other:
      break;
  }
  // Pipes, sockets and devices are refused, as opening a pipe to read could wait for a writer.
  return fileError(ENOTSUP, "copy", source, Access::reading);
}

Result<void> removeTree(const std::string& path) {
  // remove_all reports no error for a missing path, so that case needs its own check.
  if (!exists(path)) return fileError(ENOENT, "remove", path, Access::writing);
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return fileError(error.value(), "remove", path, Access::writing);
  return {};
}

}  // namespace

std::string NSHomeDirectory() { return standin::containerRoot(); }

FileManager& FileManager::defaultManager() {
  static FileManager instance;
  return instance;
}

std::vector<URL> FileManager::urls(SearchPathDirectory directory, SearchPathDomainMask) const {
  // isHidden releases the mutex before containerFolder takes it again through containerRoot().
  if (isHidden(directory)) return {};
  return {containerFolder(relativeFolder(directory))};
}

URL FileManager::temporaryDirectory() const { return containerFolder("tmp"); }

Result<void> FileManager::createDirectory(const URL& url, bool withIntermediateDirectories) const {
  const std::string path = url.path();
  if (!withIntermediateDirectories) {
    // Without intermediate folders, one that already exists is an error; the loop below accepts
    // it.
    if (::mkdir(path.c_str(), 0755) != 0) return fileError(errno, "create folder", path, Access::writing);
    return {};
  }
  // Creates each prefix in turn, for "/a/b" first "/a" and then "/a/b". The search starts at 1 to
  // pass over the leading slash, and without a further slash substr takes the whole path.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    const bool last = end == std::string::npos;
    if (::mkdir(prefix.c_str(), 0755) != 0) {
      int err = errno;
      // EEXIST is the usual case for the upper folders, and also covers another process creating
      // one at the same time.
      if (err != EEXIST) return fileError(err, "create folder", path, Access::writing);
      // Something that is not a folder stands where one should be.
      if (!isDirectoryPath(prefix)) return fileError(last ? EEXIST : ENOTDIR, "create folder", path, Access::writing);
    }
    if (last) return {};
  }
}

bool FileManager::fileExists(const std::string& path, bool* isDirectory) const {
  struct stat info {};
  // Follows links, so a link without a target does not exist here. isDirectory is left untouched
  // when the answer is false.
  if (::stat(path.c_str(), &info) != 0) return false;
  if (isDirectory != nullptr) *isDirectory = S_ISDIR(info.st_mode);
  return true;
}

Result<FileAttributes> FileManager::attributesOfItem(const std::string& path) const {
  struct stat info {};
  // Describes a link itself, not its target, unlike resourceValues.
  if (::lstat(path.c_str(), &info) != 0) return fileError(errno, "read the attributes of", path, Access::reading);
  FileAttributes attributes;
  attributes.type = typeOf(info.st_mode);
  attributes.size = static_cast<std::uint64_t>(info.st_size);
  attributes.modificationDate = toDate(info.st_mtim);
  attributes.systemNumber = static_cast<std::uint64_t>(info.st_dev);
  attributes.systemFileNumber = static_cast<std::uint64_t>(info.st_ino);
  return attributes;
}

Result<void> FileManager::setModificationDate(const std::string& path, Date date) const {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch());
  timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(since.count() / 1'000'000'000), static_cast<long>(since.count() % 1'000'000'000)}};
  // utimensat wants nanoseconds from 0 to 999999999, but division rounds towards zero. A quarter
  // second before 1970 gives 0 s and -250000000 ns, which becomes -1 s and 750000000 ns.
  if (times[1].tv_nsec < 0) times[1].tv_sec -= 1, times[1].tv_nsec += 1'000'000'000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return fileError(errno, "set the date of", path, Access::writing);
  }
  return {};
}

bool FileManager::createFile(const std::string& path, const Data& contents) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  int failure = posix::writeAll(fd, contents.data(), contents.size());
  // closeFile stands first so that the descriptor is closed even when the write failed.
  return posix::closeFile(fd) == 0 && failure == 0;
}

Result<void> FileManager::removeItem(const URL& url) const { return removeTree(url.path()); }

Result<void> FileManager::moveItem(const URL& source, const URL& destination) const {
  const std::string from = source.path(), to = destination.path();
  // The flag makes the kernel refuse an existing destination in the same step as the rename, which
  // plain rename would replace.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL && !exists(to) && ::rename(from.c_str(), to.c_str()) == 0) return {};  // no RENAME_NOREPLACE here
  if (err != EXDEV) return fileError(err, "move", from, Access::writing);
  // Another file system: copy first, and remove the source only after the copy is complete. A
  // planned copy failure strikes here too.
  auto copied = copyItem(source, destination);
  if (!copied) return copied;
  return removeTree(from);
}

Result<void> FileManager::copyItem(const URL& source, const URL& destination) const {
  const std::string from = source.path(), to = destination.path();
  // Taken before the checks, so a copy they refuse uses up the planned failure as well.
  CopyBudget budget{takeCopyFailure()};
  if (!exists(from)) return fileError(ENOENT, "copy", from, Access::reading);
  // The clean-up below removes whatever stands at the destination after a failure, so an item that
  // was there before must be turned away here.
  if (exists(to)) return fileError(EEXIST, "copy to", to, Access::writing);
  auto copied = copyTree(from, to, budget);
  // A half-made copy is not left to pass for the whole file.
  if (!copied && exists(to)) (void)removeTree(to);
  return copied;
}

Result<URL> FileManager::replaceItemAt(const URL& original, const URL& replacement) const {
  const std::string target = original.path(), from = replacement.path();
  if (!exists(target)) return fileError(ENOENT, "replace", target, Access::writing);
  // The rename swaps the content in one step and uses up the replacement. The target keeps its
  // name, so the original URL is the answer.
  if (::rename(from.c_str(), target.c_str()) == 0) return original;
  if (errno != EXDEV) return fileError(errno, "replace", target, Access::writing);
  // Across file systems: copy beside the original, then swap it in at once.
  const std::string staged = target + ".replacing";
  auto copied = copyItem(replacement, URL::fileURL(staged));
  if (!copied) return copied.error();
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    // Saved first, as removing the staged copy may change errno.
    int err = errno;
    (void)removeTree(staged);
    return fileError(err, "replace", target, Access::writing);
  }
  (void)removeTree(from);
  return original;
}

Result<std::vector<URL>> FileManager::contentsOfDirectory(const URL& url) const {
  const std::string path = url.path();
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return fileError(errno, "list", path, Access::reading);
  std::vector<URL> entries;
  while (const dirent* entry = ::readdir(folder)) {
    // Leaves out "." and ".." along with hidden files, such as the temporary ones of an atomic
    // write. The rest come in the order of the file system, so a caller that needs an order must
    // sort.
    if (entry->d_name[0] == '.') continue;
    entries.push_back(URL::fileURL(path + "/" + entry->d_name));
  }
  ::closedir(folder);
  return entries;
}

Result<URLResourceValues> FileManager::resourceValues(const URL& url, const std::set<URLResourceKey>& keys) const {
  const std::string path = url.path();
  struct stat info {};
  // Follows links, so the values describe the target. Those whose key was not asked for are left
  // unset.
  if (::stat(path.c_str(), &info) != 0) return fileError(errno, "read the attributes of", path, Access::reading);
  URLResourceValues values;
  if (keys.count(URLResourceKey::isRegularFile) != 0) values.isRegularFile = S_ISREG(info.st_mode);
  if (keys.count(URLResourceKey::isDirectory) != 0) values.isDirectory = S_ISDIR(info.st_mode);
  if (keys.count(URLResourceKey::fileSize) != 0) values.fileSize = static_cast<std::uint64_t>(info.st_size);
  if (keys.count(URLResourceKey::contentModificationDate) != 0) values.contentModificationDate = toDate(info.st_mtim);
  // Device and inode together name one file, so two paths to the same file compare equal.
  if (keys.count(URLResourceKey::fileResourceIdentifier) != 0) {
    values.fileResourceIdentifier =
        FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  }
  return values;
}

Result<void> FileManager::setExcludedFromBackup(const URL& url, bool excluded) const {
  const std::string path = url.path();
  if (!exists(path)) return fileError(ENOENT, "set the backup flag of", path, Access::writing);
  // The flag is kept in memory under the path, not on the disk, so it does not follow an item that
  // is moved.
  std::lock_guard lock(controls().mutex);
  if (excluded) {
    controls().excludedFromBackup.insert(path);
  } else {
    controls().excludedFromBackup.erase(path);
  }
  return {};
}

namespace standin {

// An empty path gives the choice back to the environment.
void setContainerRoot(const std::string& path) {
  std::lock_guard lock(controls().mutex);
  controls().rootOverride = path;
}

std::string containerRoot() {
  std::lock_guard lock(controls().mutex);
  return controls().rootOverride.empty() ? environmentRoot() : controls().rootOverride;
}

void setHiddenFolders(HiddenFolders hidden) {
  std::lock_guard lock(controls().mutex);
  controls().hidden = hidden;
}

// Counts over all files of the next copy. With 0, the first file that is not empty fails.
void failNextCopyAfter(std::uint64_t bytes) {
  std::lock_guard lock(controls().mutex);
  controls().failCopyAfter = bytes;
}

bool isExcludedFromBackup(const std::string& path) {
  // Trailing slashes are dropped for the lookup, so "/x/a/" finds "/x/a", while "/" stays whole.
  std::string plain = path;
  while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  std::lock_guard lock(controls().mutex);
  return controls().excludedFromBackup.count(plain) != 0;
}

// Resets the controls only; files already written stay on the disk.
void resetFiles() {
  std::lock_guard lock(controls().mutex);
  controls().rootOverride.clear();
  controls().hidden = HiddenFolders::none;
  controls().failCopyAfter.reset();
  controls().excludedFromBackup.clear();
}

}  // namespace standin
}  // namespace foundation
