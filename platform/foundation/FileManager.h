// Stand-in for Foundation's FileManager over the Linux file system, with the
// app's container (Documents, Library/Caches, Library/Application Support,
// tmp) under one root folder. Like Foundation it restricts no path: callers
// decide what a name from outside may reach.
//
// Failures are NSCocoaErrorDomain errors: 4 (no such file), 516 (exists),
// 513 (no permission), 514 (invalid name), 640 (out of space), else 512 for
// writes and 256 for reads. The description names the file and the system's
// reason. Every call is synchronous and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/CocoaError.h"
#include "foundation/Data.h"
#include "foundation/Result.h"
#include "foundation/URL.h"

namespace foundation {

using Date = std::chrono::system_clock::time_point;

enum class SearchPathDirectory { documentDirectory, cachesDirectory, applicationSupportDirectory };
enum class SearchPathDomainMask { userDomainMask };

enum class FileType { regular, directory, symbolicLink, other };

// What the item itself is: links are not followed.
struct FileAttributes {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  Date modificationDate;
  // The file's identity: the file system's number and the file's number in it.
  std::uint64_t systemNumber = 0;
  std::uint64_t systemFileNumber = 0;
};

enum class URLResourceKey { isRegularFile, isDirectory, fileSize, contentModificationDate, fileResourceIdentifier };

// Which file a path reaches: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Only the asked-for keys are set. Links are followed, as for URL resource
// values.
struct URLResourceValues {
  std::optional<bool> isRegularFile;
  std::optional<bool> isDirectory;
  std::optional<std::uint64_t> fileSize;
  std::optional<Date> contentModificationDate;
  std::optional<FileIdentity> fileResourceIdentifier;
};

// The container's root folder (the app's home), without a trailing "/".
std::string NSHomeDirectory();

class FileManager {
 public:
  static FileManager& defaultManager();

  // The container's folder, created when missing; empty while the folder is
  // hidden by a control.
  std::vector<URL> urls(SearchPathDirectory directory, SearchPathDomainMask domain) const;
  // The container's tmp folder, created when missing.
  URL temporaryDirectory() const;

  Result<void> createDirectory(const URL& url, bool withIntermediateDirectories) const;
  // True for folders too; `isDirectory` tells which. Links are followed.
  bool fileExists(const std::string& path, bool* isDirectory = nullptr) const;
  Result<FileAttributes> attributesOfItem(const std::string& path) const;
  Result<void> setModificationDate(const std::string& path, Date date) const;
  // Creates or truncates the file; answers whether it worked.
  bool createFile(const std::string& path, const Data& contents) const;

  // Removes a file, a link or a whole folder tree.
  Result<void> removeItem(const URL& url) const;
  // Both refuse an existing destination (516). A copy takes folders whole; a
  // move to another file system copies, then removes the source.
  Result<void> moveItem(const URL& source, const URL& destination) const;
  Result<void> copyItem(const URL& source, const URL& destination) const;
  // Puts `replacement` in the place of `original` (which must exist) and
  // answers the resulting URL; the replacement is moved, not copied.
  Result<URL> replaceItemAt(const URL& original, const URL& replacement) const;

  // The folder's entries in no particular order; hidden files (names starting
  // with ".") are skipped.
  Result<std::vector<URL>> contentsOfDirectory(const URL& url) const;
  Result<URLResourceValues> resourceValues(const URL& url, const std::set<URLResourceKey>& keys) const;
  // The platform's backup flag: recorded only.
  Result<void> setExcludedFromBackup(const URL& url, bool excluded) const;

 private:
  FileManager() = default;
};

}  // namespace foundation
