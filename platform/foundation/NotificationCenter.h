// Stand-in for Foundation's NotificationCenter. Observers are matched by name
// and by sender (a given object, or any); each is delivered on the queue it
// gave (the main queue, for instance) or, without one, on the posting thread
// before `post` returns. Removing an observer stops every later delivery to
// it, also one already on its way to its queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "dispatch/Dispatch.h"

namespace foundation {

// The types a user-information value can hold, so that a reader can meet a
// value of the wrong type.
using UserInfoValue = std::variant<std::uint64_t, std::int64_t, double, std::string, bool>;
using UserInfo = std::map<std::string, UserInfoValue>;

struct Notification {
  std::string name;
  // The sender, compared by identity; null for none.
  const void* object = nullptr;
  UserInfo userInfo;
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;
  // Keeps nothing alive; hand it back to `removeObserver`.
  using ObserverToken = std::uint64_t;

  static NotificationCenter& defaultCenter();

  // `object` null observes every sender; `queue` null delivers on the poster.
  ObserverToken addObserver(std::string name, const void* object, dispatch::QueuePtr queue, Handler handler);
  void removeObserver(ObserverToken token);
  void post(const std::string& name, const void* object, const UserInfo& userInfo = {});

 private:
  NotificationCenter() = default;
  struct Observer {
    std::string name;
    const void* object;
    dispatch::QueuePtr queue;
    std::shared_ptr<const Handler> handler;
  };
  bool isRegistered(ObserverToken token) const;

  mutable std::mutex mutex_;
  std::map<ObserverToken, Observer> observers_;
  ObserverToken nextToken_ = 1;
};

}  // namespace foundation
