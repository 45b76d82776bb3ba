/*
 * Keeps a mutex-guarded map of observers and delivers posts to those that match. A post copies the
 * matching entries under the lock, then runs each handler inline or hands it to the observer's
 * queue. Tokens count up, so the ordered map yields observers in registration order.
 */
#include "foundation/NotificationCenter.h"

namespace foundation {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter instance;
  return instance;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(std::string name, const void* object,
                                                                  dispatch::QueuePtr queue, Handler handler) {
  std::lock_guard lock(mutex_);
  ObserverToken token = nextToken_++;
  observers_.emplace(
      token, Observer{std::move(name), object, std::move(queue), std::make_shared<const Handler>(std::move(handler))});
  return token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
  std::lock_guard lock(mutex_);
  observers_.erase(token);
}

bool NotificationCenter::isRegistered(ObserverToken token) const {
  std::lock_guard lock(mutex_);
  return observers_.count(token) != 0;
}

void NotificationCenter::post(const std::string& name, const void* object, const UserInfo& userInfo) {
  std::vector<std::pair<ObserverToken, Observer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, observer] : observers_) {
      if (observer.name == name && (observer.object == nullptr || observer.object == object)) {
        matching.emplace_back(token, observer);
      }
    }
  }
  // The lock is released by now, so a handler may add, remove or post without deadlocking on the
  // non-recursive mutex.
  auto notification = std::make_shared<const Notification>(Notification{name, object, userInfo});
  for (auto& [token, observer] : matching) {
    auto deliver = [this, token = token, handler = observer.handler, notification] {
      // The token is checked again at delivery, because the observer may have been removed since
      // the copy was made.
      if (isRegistered(token)) (*handler)(*notification);
    };
    if (observer.queue) {
      observer.queue->async(std::move(deliver));
    } else {
      deliver();
    }
  }
}

}  // namespace foundation
