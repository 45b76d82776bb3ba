/*
 * Adds a batch of images to the library folder in two phases. Every source is first read and
 * checked in memory, so a bad file fails the batch before anything is written. Then, under the
 * index lock, the copies are written and the index is replaced last, so a new entry appears only
 * once its copy exists. If a write fails, the copies already made for the batch are removed.
 */
#include "photos/PhotoLibraryFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "coreimage/CGImageSource.h"
#include "foundation/DataFile.h"
#include "foundation/FileManager.h"
#include "foundation/UUID.h"
#include "photos/PHPhotoLibrary.h"

namespace photos {
namespace {

using foundation::Data;
using foundation::Error;
using foundation::URL;

// Larger files are refused rather than read into memory.
constexpr std::size_t kMaxImageBytes = 256u << 20;
// 256 shifted left by 20 is 268,435,456 bytes. An index that cannot be read within this limit
// fails the whole addition rather than being started afresh.
constexpr std::size_t kMaxIndexBytes = 256u << 20;

// Holds the bytes from check to write, so the stored copy is exactly what was checked even if the
// source changes in between.
struct Asset {
  std::string localIdentifier;
  std::string originalFilename;
  std::string file;
  Data bytes;
  coreimage::PixelSize size;
  coreimage::ImageFormat format = coreimage::ImageFormat::png;
};

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string lastComponent(const std::string& path) {
  std::string plain = withoutTrailingSlashes(path);
  // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole name.
  // "/a/b.png/" gives "b.png".
  return plain.substr(plain.rfind('/') + 1);
}

Error photosError(std::int64_t code, std::string description) {
  return {PHPhotosErrorDomain, code, std::move(description)};
}

foundation::Result<Asset> readAsset(const URL& file) {
  std::string name = lastComponent(file.path());
  auto bytes = foundation::dataContentsOf(file, kMaxImageBytes);
  if (!bytes) return photosError(PHPhotosErrorInvalid, "The file “" + name + "” could not be read.");
  auto size = coreimage::imagePixelSize(bytes.value());
  if (!size) return photosError(PHPhotosErrorInvalid, "The file “" + name + "” is not a PNG or JPEG image.");
  Asset asset;
  asset.localIdentifier = foundation::uuidString() + "/L0/001";
  asset.originalFilename = name;
  // Dereferenced without a check, relying on data with a known pixel size also having a known
  // format. It must run before the bytes are moved out below.
  asset.format = *coreimage::imageFormat(bytes.value());
  std::string stem = asset.localIdentifier;
  // A slash would be taken as a folder in the file name: "X/L0/001" becomes "X_L0_001", plus the
  // extension.
  std::replace(stem.begin(), stem.end(), '/', '_');
  asset.file = stem + (asset.format == coreimage::ImageFormat::png ? ".png" : ".jpg");
  asset.size = *size;
  asset.bytes = std::move(bytes).value();
  return asset;
}

std::string indexLine(const Asset& asset, std::int64_t creationMillis) {
  // The ordered type keeps the keys in this order. Dumping without indentation escapes line breaks
  // inside names, so each asset takes exactly one line.
  nlohmann::ordered_json line = {{"localIdentifier", asset.localIdentifier},
                                 {"mediaType", "image"},
                                 {"originalFilename", asset.originalFilename},
                                 {"file", asset.file},
                                 {"pixelWidth", asset.size.width},
                                 {"pixelHeight", asset.size.height},
                                 {"byteSize", asset.bytes.size()},
                                 {"creationDate", creationMillis}};
  // Names from outside may hold any bytes; they must not break the index.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Held while the index is read and rewritten, by this process's threads and
// by other processes on the same container.
class IndexLock {
 public:
  // The mutex is taken before the file is opened and, as a member, released after the destructor
  // body has closed the file.
  explicit IndexLock(const std::string& folder) : guard_(mutex()) {
    fd_ = ::open((folder + "/.index.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      // A signal can interrupt the wait, in which case it starts again.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~IndexLock() {
    // The lock file stays on disk. Deleting it could leave two processes holding locks on
    // different files of the same name.
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

std::string childPath(const URL& folder, const std::string& name) {
  return withoutTrailingSlashes(folder.path()) + "/" + name;
}

// Removal errors are ignored, because the caller already has the original error to report.
void removeCopies(const URL& folder, const std::vector<Asset>& assets) {
  for (const Asset& asset : assets) {
    (void)foundation::FileManager::defaultManager().removeItem(URL::fileURL(childPath(folder, asset.file)));
  }
}

foundation::Result<void> writeAssets(const URL& folder, const std::vector<Asset>& assets) {
  URL index = URL::fileURL(childPath(folder, "index.jsonl"));
  Data lines;
  if (foundation::FileManager::defaultManager().fileExists(index.path())) {
    auto existing = foundation::dataContentsOf(index, kMaxIndexBytes);
    if (!existing) return existing.error();
    lines = std::move(existing).value();
    // Without this, the first new object would be joined to an unfinished last line.
    if (!lines.empty() && lines.back() != '\n') lines.push_back('\n');
  }
  // Taken once, so all assets of a batch share one creation date.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    auto written = foundation::writeData(assets[i].bytes, URL::fileURL(childPath(folder, assets[i].file)),
                                         foundation::DataWriting::atomic);
    if (!written) {
      // Removes only the copies before the failed one: if i is 2, those of assets 0 and 1.
      removeCopies(folder, std::vector<Asset>(assets.begin(), assets.begin() + static_cast<std::ptrdiff_t>(i)));
      return written.error();
    }
    std::string line = indexLine(assets[i], now.count());
    lines.insert(lines.end(), line.begin(), line.end());
  }
  // Until this succeeds the old index stands and the new copies are listed nowhere.
  auto written = foundation::writeData(lines, index, foundation::DataWriting::atomic);
  if (!written) removeCopies(folder, assets);
  return written;
}

}  // namespace

URL photoLibraryFolder() {
  // The container's root is the folder that holds Documents.
  auto documents = foundation::FileManager::defaultManager().urls(foundation::SearchPathDirectory::documentDirectory,
                                                                  foundation::SearchPathDomainMask::userDomainMask);
  std::string root = documents.empty() ? std::string(".") : withoutTrailingSlashes(documents.front().path());
  // "/x/Documents" becomes "/x", giving "/x/PhotoLibrary/". The fallback "." has no slash and
  // stays whole, giving "./PhotoLibrary/".
  root = root.substr(0, root.rfind('/'));
  return URL::fileURL(root + "/PhotoLibrary/");
}

foundation::Result<void> addImageFiles(const std::vector<URL>& files) {
  std::vector<Asset> assets;
  for (const URL& file : files) {
    auto asset = readAsset(file);
    if (!asset) return asset.error();
    assets.push_back(std::move(asset).value());
  }
  // Nothing to add is a success, and the folder is not created for it.
  if (assets.empty()) return {};
  URL folder = photoLibraryFolder();
  // The folder must exist before the lock is taken, because the lock file lives inside it.
  if (auto made = foundation::FileManager::defaultManager().createDirectory(folder, true); !made) return made.error();
  IndexLock lock(withoutTrailingSlashes(folder.path()));
  if (!lock.held()) return photosError(PHPhotosErrorInvalid, "The photo library is not available.");
  return writeAssets(folder, assets);
}

}  // namespace photos
