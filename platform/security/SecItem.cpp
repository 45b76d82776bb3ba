/*
 * Answers keychain calls from the file store and random-byte calls from OpenSSL. A keychain call
 * takes the store mutex, opens a fresh Folder, gives up with the folder's status if it was
 * refused, and otherwise works on the file named by the item's identity. Because the folder is
 * opened anew each time, a changed folder takes effect from the next call. Failures planned by
 * tests sit in a separate map with its own mutex and are consulted before the store is touched.
 */
#include "security/SecItem.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <optional>

#include "security/KeychainFiles.h"
#include "security/SecurityStandIn.h"

namespace security {
namespace {

using standin::Operation;

// One call at a time, so that a query never meets another's half-done add.
std::mutex& storeMutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& failuresMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<Operation, OSStatus>& failures() {
  static std::map<Operation, OSStatus> planned;
  return planned;
}

// Removes the planned status as it returns it, so one plan affects one call. Planning twice for
// the same operation keeps the later status.
std::optional<OSStatus> takeFailure(Operation operation) {
  std::lock_guard lock(failuresMutex());
  auto found = failures().find(operation);
  if (found == failures().end()) return std::nullopt;
  OSStatus status = found->second;
  failures().erase(found);
  return status;
}

std::string nameOf(const ItemQuery& query) { return files::fileName(query.itemClass, query.service, query.account); }

}  // namespace

// The result is written only on success, when data was asked for and the pointer is not null. The
// match limit is not consulted, since an identity names at most one file.
OSStatus SecItemCopyMatching(const ItemQuery& query, foundation::Data* result) {
  if (auto failure = takeFailure(Operation::copyMatching)) return *failure;
  std::lock_guard lock(storeMutex());
  files::Folder folder;
  if (folder.status() != errSecSuccess) return folder.status();
  ItemAttributes item;
  OSStatus status = folder.read(nameOf(query), item);
  if (status == errSecSuccess && query.returnData && result != nullptr) *result = std::move(item.valueData);
  return status;
}

// A planned failure comes before the parameter check, so it is used up even by a call with empty
// service and account.
OSStatus SecItemAdd(const ItemAttributes& attributes) {
  if (auto failure = takeFailure(Operation::add)) return *failure;
  if (attributes.service.empty() && attributes.account.empty()) return errSecParam;
  std::lock_guard lock(storeMutex());
  files::Folder folder;
  if (folder.status() != errSecSuccess) return folder.status();
  return folder.write(attributes, false);
}

OSStatus SecItemDelete(const ItemQuery& query) {
  std::lock_guard lock(storeMutex());
  files::Folder folder;
  if (folder.status() != errSecSuccess) return folder.status();
  return folder.remove(nameOf(query));
}

OSStatus SecRandomCopyBytes(std::size_t count, std::uint8_t* bytes) {
  if (auto failure = takeFailure(Operation::randomBytes)) return *failure;
  for (std::size_t done = 0; done < count;) {
    // RAND_bytes takes an int, so large requests are split: 3,000,000,000 bytes become
    // 2,147,483,647 and then 852,516,353. If a later part fails, the earlier ones have already
    // been written.
    std::size_t part = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(bytes + done, static_cast<int>(part)) != 1) return errSecIO;
    done += part;
  }
  return errSecSuccess;
}

namespace standin {

void setKeychainFolder(const std::string& path) { files::setFolderOverride(path); }
std::string keychainFolder() { return files::folderPath(); }

void failNext(Operation operation, OSStatus status) {
  std::lock_guard lock(failuresMutex());
  failures()[operation] = status;
}

void clearFailures() {
  std::lock_guard lock(failuresMutex());
  failures().clear();
}

std::vector<ItemAttributes> items() {
  std::lock_guard lock(storeMutex());
  files::Folder folder;
  std::vector<ItemAttributes> found;
  if (folder.status() != errSecSuccess) return found;
  for (const std::string& name : folder.names()) {
    ItemAttributes item;
    if (folder.read(name, item) == errSecSuccess) found.push_back(std::move(item));
  }
  return found;
}

void plantItem(const ItemAttributes& item) {
  std::lock_guard lock(storeMutex());
  files::Folder folder;
  if (folder.status() == errSecSuccess) folder.write(item, true);
}

// Computes the path without opening the folder or taking the store mutex, so neither the folder
// nor the file need exist.
std::string itemFilePath(ItemClass itemClass, const std::string& service, const std::string& account) {
  return files::folderPath() + "/" + files::fileName(itemClass, service, account);
}

bool deleteItem(ItemClass itemClass, const std::string& service, const std::string& account) {
  std::lock_guard lock(storeMutex());
  files::Folder folder;
  return folder.status() == errSecSuccess &&
         folder.remove(files::fileName(itemClass, service, account)) == errSecSuccess;
}

}  // namespace standin
}  // namespace security
