// One of the phone's system stores as a process sees it: a SQLite file under
// the container's Library/SystemStores, reached through one connection on
// one serial queue of the store object's own. Answers to callers go out on a
// second serial queue, so that an answer may call the store again at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dispatch/Dispatch.h"
#include "foundation/Result.h"
#include "systemstore/Sqlite.h"

namespace systemstore {

struct StoreKind {
  std::string fileName;  // "notifications.sqlite"
  std::string label;     // queue labels begin with it
  std::string domain;    // of the errors the store answers
  Schema schema;
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  using Work = std::function<void(foundation::Result<Connection*>)>;

  static std::shared_ptr<Store> make(const StoreKind& kind);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `work` on the store's queue with the connection, opened first when
  // it is not open yet; a file that cannot be opened gives the error.
  void async(Work work);
  // The same, waiting for it. Never from the store's own queue.
  void sync(const Work& work);
  // Hands an answer to the caller, in order.
  void answer(dispatch::Work work);
  const StoreKind& kind() const { return kind_; }

  // The file of a kind of store, in the current container.
  static std::string pathOf(const StoreKind& kind);
  // Closes every store object of that kind after the work already queued on
  // it; each opens its file again on its next use.
  static void closeAll(const StoreKind& kind);

 private:
  explicit Store(const StoreKind& kind);
  void close();
  foundation::Result<Connection*> connection();

  StoreKind kind_;
  dispatch::QueuePtr queue_;
  dispatch::QueuePtr answers_;
  std::unique_ptr<Connection> connection_;  // store queue only
};

// Reads a store file with a connection of its own, for the stand-ins' read-back
// controls; a missing file reads as an empty store (`ifMissing`).
template <class T>
foundation::Result<T> readStoreFile(const StoreKind& kind, T ifMissing,
                                    const std::function<foundation::Result<T>(Connection&)>& read);
bool storeFileExists(const StoreKind& kind);
foundation::Result<std::unique_ptr<Connection>> openStoreFileForReading(const StoreKind& kind);

template <class T>
foundation::Result<T> readStoreFile(const StoreKind& kind, T ifMissing,
                                    const std::function<foundation::Result<T>(Connection&)>& read) {
  if (!storeFileExists(kind)) return ifMissing;
  auto connection = openStoreFileForReading(kind);
  if (!connection) return connection.error();
  return read(*connection.value());
}

}  // namespace systemstore
