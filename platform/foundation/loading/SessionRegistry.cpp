/*
 * Holds one strong reference per added session in a mutex-guarded list, so a session lives at
 * least until it is removed.
 */
#include "foundation/loading/SessionRegistry.h"

#include <algorithm>

namespace foundation::loading {

SessionRegistry& SessionRegistry::shared() {
  static auto* registry = new SessionRegistry();  // lives for the process
  return *registry;
}

void SessionRegistry::add(std::shared_ptr<URLSession> session) {
  std::lock_guard lock(mutex_);
  sessions_.push_back(std::move(session));
}

void SessionRegistry::remove(const URLSession* session) {
  // Declared before the lock, so it is destroyed after the mutex is released; a session destructor
  // that runs here may then use the registry without deadlock.
  std::shared_ptr<URLSession> leaving;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto found = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s.get() == session; });
  if (found == sessions_.end()) return;
  leaving = std::move(*found);
  sessions_.erase(found);
}

std::size_t SessionRegistry::count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace foundation::loading
