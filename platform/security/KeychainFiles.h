// The keychain's file store, inside this folder: one open folder, and the
// items in it by file name.
#pragma once

#include <string>
#include <vector>

#include "security/SecItem.h"

namespace security::files {

// The folder, opened without following a link, checked and narrowed.
class Folder {
 public:
  // Creates it (0700) when missing; `status()` tells whether it may be used.
  Folder();
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  OSStatus status() const { return status_; }

  // errSecItemNotFound, errSecIO (unreadable, a link, not a regular file) or
  // errSecDecode (not an item of this store, or not the item of `name`).
  OSStatus read(const std::string& name, ItemAttributes& item) const;
  // Written aside, synced, moved into place and the folder synced. Without
  // `replace`, an existing item gives errSecDuplicateItem.
  OSStatus write(const ItemAttributes& item, bool replace) const;
  OSStatus remove(const std::string& name) const;
  // The names of the item files.
  std::vector<std::string> names() const;

 private:
  int fd_ = -1;
  OSStatus status_ = errSecIO;
};

std::string folderPath();
void setFolderOverride(const std::string& path);
// The item's file name: the hex SHA-256 of class, service and account.
std::string fileName(ItemClass itemClass, const std::string& service, const std::string& account);

}  // namespace security::files
