// The libcurl share handle behind a cookie store, for the transfer engine.
#pragma once

#include <curl/curl.h>

#include "foundation/HTTPCookieStorage.h"

namespace foundation::loading {

struct CookieShareAccess {
  static CURLSH* handleOf(const HTTPCookieStorage& storage);
};

}  // namespace foundation::loading
