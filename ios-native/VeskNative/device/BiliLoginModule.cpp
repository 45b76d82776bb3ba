/*
 * Sends one GET to an allow-listed https address and turns the cookies of its first response into
 * header text. fetchTicket validates the address, then builds a cookie storage and a session for
 * this call alone; the session's delegate declines redirects, so the completion handler sees the
 * very response that sets the cookies. The handler merges the cookies found in the headers and in
 * the storage through a CookieMap, settles the promise and shuts the session down. The allowed
 * domains and the Referer are read from the settings at each call, so an override applies to the
 * next fetch.
 */
#include "device/BiliLoginModule.h"

#include <cctype>
#include <memory>

#include "VeskSettings.h"
#include "foundation/HTTPCookie.h"
#include "foundation/HTTPCookieStorage.h"
#include "foundation/NSRegularExpression.h"
#include "foundation/Text.h"
#include "foundation/URLLoadingHost.h"
#include "foundation/URLSession.h"
#include "jshost/Registry.h"

namespace vesk::device {
namespace {

using foundation::URLSession;

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
    "Safari/537.36";
constexpr double kSessionRequestTimeout = 15;
constexpr double kRequestTimeout = 60;
// The body is never read: whatever lies beyond this is dropped unkept.
constexpr std::size_t kKeptBody = 1024 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isDomainOrBelow(const std::string& host, const std::string& domain) {
  return host == domain || host.ends_with("." + domain);
}

// Answers every redirect with no request, so the 3xx is the final response.
class NoRedirectDelegate final : public foundation::URLSessionDelegate {
 public:
  void willPerformHTTPRedirection(
      const std::shared_ptr<URLSession>&, const std::shared_ptr<foundation::URLSessionTask>&,
      const foundation::HTTPURLResponse&, foundation::URLRequest,
      std::function<void(std::optional<foundation::URLRequest>)> completionHandler) override {
    completionHandler(std::nullopt);
  }
};

// The caller keeps the same storage, so it can read what the session put there once the response
// has arrived.
std::shared_ptr<URLSession> makeTicketSession(const std::shared_ptr<foundation::HTTPCookieStorage>& storage) {
  auto configuration = foundation::URLSessionConfiguration::ephemeralSessionConfiguration();
  configuration.httpCookieAcceptPolicy = foundation::HTTPCookieAcceptPolicy::always;
  configuration.httpShouldSetCookies = true;
  configuration.httpCookieStorage = storage;
  configuration.timeoutIntervalForRequest = kSessionRequestTimeout;
  // The request's own time-out bounds the whole call, so a server that
  // trickles bytes cannot hold it.
  configuration.timeoutIntervalForResource = kRequestTimeout;
  return URLSession::make(std::move(configuration), std::make_shared<NoRedirectDelegate>());
}

foundation::URLRequest makeTicketRequest(const foundation::URL& url) {
  foundation::URLRequest request(url);
  request.cachePolicy = foundation::URLRequestCachePolicy::useProtocolCachePolicy;
  request.timeoutInterval = kRequestTimeout;
  request.httpMethod = "GET";
  request.setValue(kUserAgent, "User-Agent");
  request.setValue(settings::value("ticket_referer_url"), "Referer");
  request.bodyCap = kKeptBody;
  request.dropsBodyBeyondCap = true;
  return request;
}

CookieMap cookiesOf(const std::shared_ptr<const foundation::URLResponse>& response,
                    const foundation::HTTPCookieStorage& storage) {
  CookieMap map;
  // A null or non-HTTP response skips both header passes; the storage is still read below.
  if (auto http = std::dynamic_pointer_cast<const foundation::HTTPURLResponse>(response)) {
    const foundation::HTTPHeaderFields& fields = http->allHeaderFields();
    for (const foundation::HTTPCookie& cookie : foundation::HTTPCookie::cookies(fields, http->url())) {
      map.set(cookie.name, cookie.value);
    }
    // A second reading of the same header, by this module's own splitting. A name found again
    // keeps its place and takes the newer value.
    for (const auto& [name, value] : fields) {
      if (lower(name) == "set-cookie") BiliLoginModule::parseSetCookieHeader(value, map);
    }
  }
  // Read last, so for a name present in both places the storage's value wins.
  for (const foundation::HTTPCookie& cookie : storage.cookies()) map.set(cookie.name, cookie.value);
  return map;
}

// A comma, then (looked ahead) a run without ";", "," and "=" up to an "=",
// then the white space after the comma. The same commas split as with
// ",\s*(?=[^;,=]+=)", and the pieces are trimmed, so the cookies are the
// same; but that form backtracks through every white space before each
// look-ahead, which takes minutes on a header of blanks.
const foundation::Result<foundation::NSRegularExpression>& cookieSplitter() {
  // The comma inside an Expires date does not split: after "Wed," the run meets a ";", another ","
  // or the end before any "=". In "a=1; Path=/, b=2" the comma is followed by " b=", so the pieces
  // are "a=1; Path=/" and "b=2".
  static const auto expression = foundation::NSRegularExpression::make(",(?=[^;,=]+=)\\s*");
  return expression;
}

// The texts between the matches, from the start to the end.
std::vector<std::string> cookiePieces(std::string_view value) {
  const auto& splitter = cookieSplitter();
  // Without the expression the value stays one piece, from which only the first cookie is read.
  if (!splitter) return {std::string(value)};
  std::vector<foundation::NSRange> between;
  std::size_t start = 0;
  for (const foundation::NSRange& match : splitter.value().matches(value)) {
    between.push_back({start, match.location - start});
    start = match.location + match.length;
  }
  // The last piece runs to the end of the text. The ranges count UTF-16 units, so the end is
  // measured with utf16Length and not with the view's byte size; without a match this is the whole
  // value.
  between.push_back({start, foundation::utf16Length(value) - start});
  return foundation::substringsWithRanges(value, between);
}

}  // namespace

void CookieMap::set(std::string name, std::string value) {
  // The name is copied in as the key, so it is still intact when moved into entries_ below. The
  // stored number is the entry's index, which stays right because entries are only appended, never
  // removed or reordered.
  auto [position, added] = positions_.try_emplace(name, entries_.size());
  if (added) {
    entries_.emplace_back(std::move(name), std::move(value));
  } else {
    entries_[position->second].second = std::move(value);
  }
}

std::string CookieMap::headerText() const {
  std::string text;
  for (const auto& [name, value] : entries_) {
    // Each entry adds at least "=", so an empty text reliably means that this is the first one.
    if (!text.empty()) text += "; ";
    text += name + "=" + value;
  }
  return text;
}

bool BiliLoginModule::isAllowedTicketUrl(const foundation::URL& url) {
  if (lower(url.scheme()) != "https") return false;
  // Only the URL's host is lowercased here; the configured domains must already be in lower case
  // to match.
  const std::string host = lower(url.host());
  if (host.empty()) return false;
  const bool listed = isDomainOrBelow(host, settings::value("ticket_site_domain")) ||
                      isDomainOrBelow(host, settings::value("ticket_game_domain")) ||
                      host == settings::value("ticket_short_link_domain");
  // The name checked and the name dialled have to agree, otherwise the lists above would have
  // judged a different host from the one contacted.
  return listed && foundation::hostURLLoadingDials(url) == host;
}

void BiliLoginModule::parseSetCookieHeader(std::string_view value, CookieMap& into) {
  for (const std::string& piece : cookiePieces(value)) {
    // Without a ";" find gives npos, and substr then takes the whole piece.
    const std::string pair = foundation::trimWhitespaceAndNewlines(std::string_view(piece).substr(0, piece.find(';')));
    const std::size_t equals = pair.find('=');
    // Split at the first "=", so "k=a=b" gives "k" and "a=b". A piece without "=" or without a
    // name is skipped, but an empty value is kept.
    if (equals == std::string::npos) continue;
    std::string name = foundation::trimWhitespaceAndNewlines(std::string_view(pair).substr(0, equals));
    if (name.empty()) continue;
    into.set(std::move(name), foundation::trimWhitespaceAndNewlines(std::string_view(pair).substr(equals + 1)));
  }
}

void BiliLoginModule::fetchTicket(std::string crossDomainUrl, jshost::PromiseResolve resolve,
                                  jshost::PromiseReject reject) {
  const std::string trimmed = foundation::trimWhitespaceAndNewlines(crossDomainUrl);
  if (trimmed.empty()) {
    reject("E_TICKET_URL", "ticket url empty");
    return;
  }
  auto url = foundation::URL::parse(trimmed);
  if (!url) {
    reject("E_TICKET_URL", "无效的 B站登录回调地址");
    return;
  }
  if (!isAllowedTicketUrl(*url)) {
    reject("E_TICKET_URL", "ticket url not allowed");
    return;
  }
  auto storage = foundation::HTTPCookieStorage::make();
  auto session = makeTicketSession(storage);
  // The handler holds the session weakly so that it does not keep the session alive itself, and
  // holds the storage strongly because it reads the cookies from there.
  std::weak_ptr<URLSession> weakSession = session;
  auto task = session->dataTask(makeTicketRequest(*url), [weakSession, storage, resolve, reject](
                                                             std::optional<URLSession::Bytes>,
                                                             std::shared_ptr<const foundation::URLResponse> response,
                                                             std::optional<foundation::Error> error) {
    // The error is tested first, as the response may be missing then. An HTTP error status is not
    // looked at: what counts is whether cookies came.
    if (error) {
      reject("E_FETCH_TICKET", "ticket request failed: " + error->description, *error);
    } else if (CookieMap cookies = cookiesOf(response, *storage); !cookies.empty()) {
      resolve(cookies.headerText());
    } else {
      reject("E_COOKIE", "未获取到 B站登录 Cookie");
    }
    // Done on all three outcomes, after the promise is settled.
    if (auto finished = weakSession.lock()) finished->invalidateAndCancel();
  });
  // Tasks are created suspended; without this the promise would never settle.
  task->resume();
}

namespace {

// The selector text has one label per parameter, the two promise callbacks included, so it must
// change together with the method's signature.
const jshost::Binder kBinding{{
    .className = "BiliLoginModule",
    .create = [] { return std::make_shared<BiliLoginModule>(); },
    .methods =
        {
            jshost::method("fetchTicket:resolver:rejecter:", &BiliLoginModule::fetchTicket),
        },
}};

}  // namespace
}  // namespace vesk::device
