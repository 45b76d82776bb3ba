// Stand-in for Foundation's HTTPCookieStorage. Every store lives in memory:
// the shared one for the process, and stores of their own for
// configurations that ask for one. A store is libcurl's cookie engine
// behind a share handle, so the sessions that use it send and keep its
// cookies; nothing is written to disk.
#pragma once

#include <memory>
#include <vector>

#include "foundation/HTTPCookie.h"

namespace foundation {

namespace loading {
struct CookieShareAccess;
}

class HTTPCookieStorage {
 public:
  static std::shared_ptr<HTTPCookieStorage> shared();
  // A new, empty store shared with nothing.
  static std::shared_ptr<HTTPCookieStorage> make();
  ~HTTPCookieStorage();
  HTTPCookieStorage(const HTTPCookieStorage&) = delete;
  HTTPCookieStorage& operator=(const HTTPCookieStorage&) = delete;

  // Every cookie held, expired ones left out.
  std::vector<HTTPCookie> cookies() const;

 private:
  HTTPCookieStorage();
  struct Share;
  std::unique_ptr<Share> share_;
  friend struct loading::CookieShareAccess;
};

}  // namespace foundation
