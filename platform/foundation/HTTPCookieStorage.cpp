/*
 * Keeps cookies in a libcurl share handle and reads them back as HTTPCookie values. Each storage
 * owns one Share, which holds the handle and the mutex that libcurl's lock callbacks use. To list
 * the cookies, a short-lived easy handle joins the share and asks for them as text lines, which
 * cookieOfLine parses.
 */
#include "foundation/HTTPCookieStorage.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>

#include "foundation/loading/CookieShare.h"
#include "foundation/loading/CurlGlobal.h"

namespace foundation {
namespace {

// Netscape cookie-file line: domain, subdomains flag, path, secure, expiry, name, value.
std::optional<HTTPCookie> cookieOfLine(std::string line) {
  HTTPCookie cookie;
  static constexpr std::string_view kHttpOnly = "#HttpOnly_";
  // The marker sits directly before the domain, so it has to go before the line is split or it
  // would end up in the first part.
  if (line.starts_with(kHttpOnly)) {
    cookie.isHTTPOnly = true;
    line.erase(0, kHttpOnly.size());
  }
  std::vector<std::string> parts;
  std::istringstream in(line);
  for (std::string part; std::getline(in, part, '\t');) parts.push_back(part);
  // getline yields no part after a final tab, so a cookie with an empty value arrives as six
  // parts.
  if (parts.size() == 6) parts.emplace_back();
  if (parts.size() != 7) return std::nullopt;
  // The flag alone decides the leading dot: ".example.com" with FALSE becomes "example.com".
  std::string domain = parts[0].starts_with('.') ? parts[0].substr(1) : parts[0];
  cookie.domain = parts[1] == "TRUE" ? "." + domain : domain;
  cookie.path = parts[2];
  cookie.isSecure = parts[3] == "TRUE";
  long long expiry = std::stoll(parts[4]);
  // An expiry of 0 marks a session cookie, which is left without a date.
  if (expiry != 0) cookie.expiresDate = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(expiry));
  cookie.name = parts[5];
  cookie.value = parts[6];
  return cookie;
}

}  // namespace

struct HTTPCookieStorage::Share {
  Share() {
    loading::initialiseCurl();
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    // The callbacks get this address back, so a Share must stay where it was built; the storage
    // holds it by pointer.
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
  }
  ~Share() { curl_share_cleanup(handle); }

  // One plain mutex serves shared and exclusive access alike, so readers also wait for each other.
  static void lock(CURL*, curl_lock_data, curl_lock_access, void* self) { static_cast<Share*>(self)->mutex.lock(); }
  static void unlock(CURL*, curl_lock_data, void* self) { static_cast<Share*>(self)->mutex.unlock(); }

  CURLSH* handle = nullptr;
  std::mutex mutex;
};

HTTPCookieStorage::HTTPCookieStorage() : share_(std::make_unique<Share>()) {}
HTTPCookieStorage::~HTTPCookieStorage() = default;

std::shared_ptr<HTTPCookieStorage> HTTPCookieStorage::shared() {
  static auto* storage = new std::shared_ptr<HTTPCookieStorage>(new HTTPCookieStorage());  // lives for the process
  return *storage;
}

std::shared_ptr<HTTPCookieStorage> HTTPCookieStorage::make() {
  return std::shared_ptr<HTTPCookieStorage>(new HTTPCookieStorage());
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
  std::vector<HTTPCookie> found;
  CURL* reader = curl_easy_init();
  curl_easy_setopt(reader, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(reader, CURLOPT_COOKIEFILE, "");
  curl_slist* lines = nullptr;
  curl_easy_getinfo(reader, CURLINFO_COOKIELIST, &lines);
  auto now = std::chrono::system_clock::now();
  for (curl_slist* line = lines; line; line = line->next) {
    auto cookie = cookieOfLine(line->data);
    if (cookie && (!cookie->expiresDate || *cookie->expiresDate > now)) found.push_back(std::move(*cookie));
  }
  // The list is ours to free. cookieOfLine worked on copies, so the cookies found do not depend on
  // it.
  curl_slist_free_all(lines);
  curl_easy_cleanup(reader);
  return found;
}

namespace loading {

// The storage keeps ownership of the handle, so it must outlive every use of it.
CURLSH* CookieShareAccess::handleOf(const HTTPCookieStorage& storage) { return storage.share_->handle; }

}  // namespace loading
}  // namespace foundation
