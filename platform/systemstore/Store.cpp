/*
 * Runs work on a system store's file through a serial queue, with one connection that is opened on
 * first use, and delivers answers on a second queue, apart from the database work. make registers
 * the store weakly, which lets closeAll reach the live stores of a kind without the registry
 * keeping them alive. close just drops the connection; the next work opens it again.
 */
#include "systemstore/Store.h"

#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "foundation/FileManager.h"

namespace systemstore {
namespace {

struct LiveStores {
  std::mutex mutex;
  std::vector<std::weak_ptr<Store>> stores;
};

LiveStores& liveStores() {
  // Never deleted, so stores used while the process exits still find the registry.
  static auto* stores = new LiveStores();
  return *stores;
}

std::string storesFolder() {
  auto library = foundation::FileManager::defaultManager().urls(foundation::SearchPathDirectory::libraryDirectory,
                                                                foundation::SearchPathDomainMask::userDomainMask);
  std::string folder = library.empty() ? std::string() : library.front().path();
  // "/a/Library" and "/a/Library/" both give "/a/Library/SystemStores".
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "SystemStores";
}

}  // namespace

std::shared_ptr<Store> Store::make(const StoreKind& kind) {
  std::shared_ptr<Store> store(new Store(kind));
  std::lock_guard lock(liveStores().mutex);
  auto& stores = liveStores().stores;
  std::erase_if(stores, [](const std::weak_ptr<Store>& entry) { return entry.expired(); });
  stores.push_back(store);
  return store;
}

Store::Store(const StoreKind& kind)
    : kind_(kind),
      queue_(dispatch::makeSerialQueue(kind.label + ".store", dispatch::QoS::userInitiated)),
      answers_(dispatch::makeSerialQueue(kind.label + ".answers", dispatch::QoS::userInitiated)) {}

// The last owner may let go on the store's own queue; the connection closes with it.
Store::~Store() = default;

std::string Store::pathOf(const StoreKind& kind) { return storesFolder() + "/" + kind.fileName; }

// Must run on queue_, which guards connection_. A failure caches nothing, so the next work tries
// again. The pointer holds until close, so work must not keep it.
foundation::Result<Connection*> Store::connection() {
  if (connection_) return connection_.get();
  const std::string folder = storesFolder();
  auto made = foundation::FileManager::defaultManager().createDirectory(foundation::URL::fileURL(folder), true);
  if (!made) return foundation::Error{kind_.domain, made.error().code, made.error().description};
  auto opened = Connection::open(folder + "/" + kind_.fileName, kind_.schema, kind_.domain);
  if (!opened) return opened.error();
  connection_ = std::move(opened).value();
  return connection_.get();
}

void Store::async(Work work) {
  // self keeps the store alive until the queued work has run.
  queue_->async([self = shared_from_this(), work = std::move(work)] { work(self->connection()); });
}

void Store::sync(const Work& work) {
  queue_->sync([&] { work(connection()); });
}

void Store::answer(dispatch::Work work) { answers_->async(std::move(work)); }

void Store::close() {
  queue_->sync([this] { connection_.reset(); });
}

void Store::closeAll(const StoreKind& kind) {
  std::vector<std::shared_ptr<Store>> stores;
  {
    std::lock_guard lock(liveStores().mutex);
    for (const auto& entry : liveStores().stores) {
      // Kinds are matched by file name; the strong references taken here keep the stores alive
      // past the lock.
      if (auto store = entry.lock(); store && store->kind_.fileName == kind.fileName) stores.push_back(store);
    }
  }
  // Closing goes through each store's queue, where work could itself call make and need the
  // registry lock, so that lock is released first.
  for (const auto& store : stores) store->close();
}

bool storeFileExists(const StoreKind& kind) {
  struct stat info {};
  return ::stat(Store::pathOf(kind).c_str(), &info) == 0;
}

foundation::Result<std::unique_ptr<Connection>> openStoreFileForReading(const StoreKind& kind) {
  return Connection::openForReading(Store::pathOf(kind), kind.schema, kind.domain);
}

}  // namespace systemstore
