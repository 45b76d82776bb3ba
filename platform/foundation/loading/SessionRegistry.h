// The sessions made and not yet invalidated: they keep themselves alive
// here, as Foundation's do.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/URLSession.h"

namespace foundation::loading {

class SessionRegistry {
 public:
  static SessionRegistry& shared();
  void add(std::shared_ptr<URLSession> session);
  void remove(const URLSession* session);
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<URLSession>> sessions_;
};

}  // namespace foundation::loading
