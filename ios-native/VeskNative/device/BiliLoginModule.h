// The JavaScript module "BiliLoginModule": fetches a Bilibili login ticket
// URL once, without following its redirect, and answers the cookies the
// response set as one Cookie-header text.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/URL.h"
#include "jshost/Module.h"
#include "jshost/Promise.h"

namespace vesk::device {

// Cookie names and values in the order first set; setting a name again
// replaces its value in place.
class CookieMap {
 public:
  void set(std::string name, std::string value);
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  // "name=value" entries joined by "; ".
  std::string headerText() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, std::size_t> positions_;
};

class BiliLoginModule : public jshost::Module {
 public:
  void fetchTicket(std::string crossDomainUrl, jshost::PromiseResolve resolve, jshost::PromiseReject reject);

  // The allow-list, from the ticket settings read at each call: https, and
  // a host of the site or game domain (or below them) or exactly the
  // short-link domain, which is also the host that URL loading dials.
  static bool isAllowedTicketUrl(const foundation::URL& url);
  // Adds the cookies of a Set-Cookie value that may hold several, joined by
  // commas; attributes are ignored.
  static void parseSetCookieHeader(std::string_view value, CookieMap& into);
};

}  // namespace vesk::device
