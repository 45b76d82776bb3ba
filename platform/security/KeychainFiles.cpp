/*
 * Keeps each keychain item as one JSON file in a private folder and reports outcomes as OSStatus
 * values. An item's identity is hashed into its file name, so a lookup needs no index and a read
 * can check the content against the name. Reads, writes, removals and listings go through a
 * Folder, whose constructor opens and checks the directory; they then work relative to that
 * descriptor, so callers must see a successful status first. The state shared in memory is the
 * folder override, behind its own mutex. Whole operations are not ordered against one another
 * here; that is left to the caller.
 */
#include "security/KeychainFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "foundation/Base64.h"
#include "foundation/FoundationStandIn.h"

namespace security::files {
namespace {

constexpr const char* kFolderName = "Keychains";
// The dot and the dash are not hex digits, so a leftover temporary file cannot pass for an item.
constexpr const char* kTemporaryPrefix = ".new-";
constexpr std::size_t kHashNameLength = 2 * SHA256_DIGEST_LENGTH;
// Far above any item this store writes; a larger file is not one of them.
constexpr off_t kLargestItemFile = 1024 * 1024;

std::mutex& overrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& folderOverride() {
  static std::string path;
  return path;
}

const char* classCode(ItemClass itemClass) {
  switch (itemClass) {
    case ItemClass::genericPassword:
      return "genp";
  }
  return "";
}

const char* accessibilityCode(Accessibility accessible) {
  switch (accessible) {
    case Accessibility::afterFirstUnlockThisDeviceOnly:
      return "cku";
  }
  return "";
}

// Two digits per byte, high half first: 0x3f becomes "3f", so a 32-byte digest gives 64
// characters.
std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

bool isItemFileName(const std::string& name) {
  return name.size() == kHashNameLength && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string encode(const ItemAttributes& item) {
  const nlohmann::json document = {
      {"class", classCode(item.itemClass)},
      {"service", item.service},
      {"account", item.account},
      {"accessible", accessibilityCode(item.accessible)},
      {"data", foundation::base64EncodedString(item.valueData)},
  };
  return document.dump();
}

bool text(const nlohmann::json& document, const char* key, std::string& out) {
  auto found = document.find(key);
  if (found == document.end() || !found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// On errSecDecode the item may already hold a service and an account, so its content counts only
// after errSecSuccess.
OSStatus decode(const std::string& content, ItemAttributes& item) {
  // With exceptions off, malformed text becomes a discarded value, which fails the object test
  // below instead of throwing.
  const nlohmann::json document = nlohmann::json::parse(content, nullptr, false);
  std::string itemClass;
  std::string accessible;
  std::string data;
  if (!document.is_object() || !text(document, "class", itemClass) || !text(document, "service", item.service) ||
      !text(document, "account", item.account) || !text(document, "accessible", accessible) ||
      !text(document, "data", data) || itemClass != classCode(ItemClass::genericPassword) ||
      accessible != accessibilityCode(Accessibility::afterFirstUnlockThisDeviceOnly)) {
    return errSecDecode;
  }
  auto bytes = foundation::dataFromBase64Encoded(data);
  // The Base64 text reveals as much as the data it encodes, so it is wiped before the result is
  // examined.
  OPENSSL_cleanse(data.data(), data.size());
  if (!bytes) return errSecDecode;
  item.itemClass = ItemClass::genericPassword;
  item.accessible = Accessibility::afterFirstUnlockThisDeviceOnly;
  item.valueData = std::move(*bytes);
  return errSecSuccess;
}

// Appends until end of file. The size is tested after each chunk, so content passes the limit by
// at most one 4096-byte buffer before the read is refused. On failure it may hold part of the
// file.
bool readAll(int fd, std::string& content) {
  char buffer[4096];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
    if (content.size() > static_cast<std::size_t>(kLargestItemFile)) return false;
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return true;
}

// A write may take fewer bytes than it was offered, so the loop resumes after those already
// written.
bool writeAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t count = ::write(fd, content.data() + done, content.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// The prefix, 16 characters of the item's name, a dash and 16 hex digits: 5 + 16 + 1 + 16 = 38
// characters.
std::string temporaryName(const std::string& name) {
  unsigned char random[8];
  RAND_bytes(random, sizeof random);
  return kTemporaryPrefix + name.substr(0, 16) + "-" + hex(random, sizeof random);
}

}  // namespace

std::string folderPath() {
  {
    std::lock_guard lock(overrideMutex());
    if (!folderOverride().empty()) return folderOverride();
  }
  return foundation::standin::containerRoot() + "/" + kFolderName;
}

void setFolderOverride(const std::string& path) {
  std::lock_guard lock(overrideMutex());
  folderOverride() = path;
}

// The zero bytes keep the fields apart: without them, service "ab" with account "c" would hash the
// same as service "a" with account "bc". Changing this layout would make existing items
// unreachable, since their names would no longer match.
std::string fileName(ItemClass itemClass, const std::string& service, const std::string& account) {
  std::string identity = classCode(itemClass);
  identity += '\0';
  identity += service;
  identity += '\0';
  identity += account;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest);
  return hex(digest, sizeof digest);
}

// The status starts as errSecIO, so each early return leaves the folder refused even when its
// descriptor is open; the destructor still closes it.
Folder::Folder() {
  const std::filesystem::path path = folderPath();
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  ::mkdir(path.c_str(), 0700);
  // This open decides, not mkdir, which fails harmlessly when the folder already exists.
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return;
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || info.st_uid != ::geteuid()) return;
  // The mask takes in the setuid, setgid and sticky bits too, so both 0755 and 1700 are brought to
  // exactly 0700.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd_, 0700) != 0) return;
  status_ = errSecSuccess;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

OSStatus Folder::read(const std::string& name, ItemAttributes& item) const {
  // Non-blocking, so that a planted pipe cannot hold the call.
  FileCloser file{::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return errno == ENOENT ? errSecItemNotFound : errSecIO;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return errSecIO;
  std::string content;
  bool complete = readAll(file.fd, content);
  OSStatus status = complete ? decode(content, item) : errSecIO;
  OPENSSL_cleanse(content.data(), content.size());
  // A valid item file that was copied or renamed to another name is refused here, because its
  // identity hashes to something else.
  if (status == errSecSuccess && fileName(item.itemClass, item.service, item.account) != name) return errSecDecode;
  return status;
}

OSStatus Folder::write(const ItemAttributes& item, bool replace) const {
  const std::string name = fileName(item.itemClass, item.service, item.account);
  const std::string temporary = temporaryName(name);
  FileCloser file{::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return errSecIO;
  std::string content = encode(item);
  // The umask can reduce the mode given at creation, so it is set again explicitly. The sync must
  // precede the rename, or a crash could leave the final name on incomplete content.
  bool written = ::fchmod(file.fd, 0600) == 0 && writeAll(file.fd, content) && ::fsync(file.fd) == 0;
  OPENSSL_cleanse(content.data(), content.size());
  if (!written) {
    ::unlinkat(fd_, temporary.c_str(), 0);
    return errSecIO;
  }
  // With RENAME_NOREPLACE the existence test and the move are one atomic step, so no separate
  // check is needed beforehand.
  unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(fd_, temporary.c_str(), fd_, name.c_str(), flags) != 0) {
    // Saved first, because the clean-up may change errno.
    int failure = errno;
    ::unlinkat(fd_, temporary.c_str(), 0);
    return failure == EEXIST ? errSecDuplicateItem : errSecIO;
  }
  if (::fsync(fd_) != 0) {
    // Not durable, so not added.
    ::unlinkat(fd_, name.c_str(), 0);
    return errSecIO;
  }
  return errSecSuccess;
}

OSStatus Folder::remove(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return errno == ENOENT ? errSecItemNotFound : errSecIO;
  // The folder sync makes the removal durable. If it fails, the caller gets errSecIO although the
  // name is already gone.
  return ::fsync(fd_) == 0 ? errSecSuccess : errSecIO;
}

std::vector<std::string> Folder::names() const {
  std::vector<std::string> found;
  // The directory stream takes over its descriptor and closes it at the end, so the listing opens
  // one of its own and fd_ stays usable.
  int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return found;
  DIR* folder = ::fdopendir(listing);
  if (folder == nullptr) {
    ::close(listing);
    return found;
  }
  while (const dirent* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    if (isItemFileName(name)) found.push_back(std::move(name));
  }
  ::closedir(folder);
  return found;
}

}  // namespace security::files
