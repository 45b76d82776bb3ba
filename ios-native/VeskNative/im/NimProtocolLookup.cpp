// Address lookup: the blocking HTTP GET, DNS-over-HTTPS with its cache, the
// IPv4 literal and bogon tests, and the text helpers they share.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "VeskSettings.h"
#include "dispatch/Dispatch.h"
#include "im/NimProtocol.h"
#include "im/NimTiming.h"

namespace vesk::im::NimProtocol {
namespace {

// ---- blocking GET

std::atomic<std::size_t> transfersRunning{0};

// What the transfer hands to its caller. The caller may stop waiting before
// the transfer ends; from then on the transfer's result is dropped.
struct Handover {
  // Guards the three fields below; done is signalled after finished has been set under it.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  std::optional<Bytes> body;
};

// libcurl's global set-up has to precede its other calls, so syncHttpGet comes through here first.
// The once flag lets concurrent first callers wait for a single set-up.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only parses, nothing is sent. With no flags given, libcurl rejects a text without a scheme. If
// no handle could be made, parsed is null, the result is false, and curl_url_cleanup accepts the
// null.
bool isValidUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  bool valid = parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(parsed);
  return valid;
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* body) {
  auto* out = static_cast<Bytes*>(body);
  out->insert(out->end(), data, data + size * count);
  // libcurl aborts the transfer if the returned count differs from the count it passed in.
  return size * count;
}

// One transfer. The time-out bounds connecting and every stretch without
// data, not the whole transfer.
std::optional<Bytes> performGet(const std::string& url, double timeoutSeconds, const Headers& headers) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  curl_slist* fields = nullptr;
  // curl_slist_append copies its text, so the temporary string may die at once.
  for (const auto& [name, value] : headers) fields = curl_slist_append(fields, (name + ": " + value).c_str());
  const bool secure = url.rfind("https:", 0) == 0;
  // At least 1, because libcurl takes 0 as its own default connect time-out: 0.0004 s rounds to 0
  // ms and becomes 1 ms.
  const long timeoutMs = std::max(1L, std::lround(timeoutSeconds * 1000));
  Bytes body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // An https request may be redirected only to https, so it cannot drop to plain http on the way;
  // an http request may go to either.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  // Transfers run on worker threads, where libcurl must not use signals for its time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  // Together with the next option: under 1 byte per second for that many seconds ends the
  // transfer. The option takes whole seconds, so 2.5 s is rounded up to 3.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeoutSeconds))));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, fields);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode result = curl_easy_perform(curl);
  // libcurl keeps only a pointer to the header list, so it is freed after the transfer has ended.
  curl_slist_free_all(fields);
  curl_easy_cleanup(curl);
  // Only the transfer itself is judged, not the HTTP status: the body of a 404 reply is returned
  // like any other.
  if (result != CURLE_OK) return std::nullopt;
  return body;
}

// ---- DNS-over-HTTPS cache

struct CachedAddress {
  std::string address;
  double expiry;  // seconds since 1970
};

std::mutex dohLock;
// Keyed by the trimmed host name. An expired entry stays until a new lookup overwrites it or
// clearDohCache runs.
std::unordered_map<std::string, CachedAddress> dohCache;
std::function<double()> dohClock;  // guarded by dohLock; empty: the system clock

double systemWallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A clock that was set runs while dohLock is held, so it must not call anything that takes
// dohLock, such as resolveRealIpv4 or clearDohCache.
double dohNow() {
  std::lock_guard lock(dohLock);
  return dohClock ? dohClock() : systemWallClock();
}

struct Resolver {
  const char* baseSetting;
  const char* path;
};
// Asked in this order; the second is used only when the first gives no usable address.
constexpr Resolver kResolvers[] = {{"doh_resolver1_url", "/resolve"}, {"doh_resolver2_url", "/dns-query"}};

// ---- address texts

// [+-]?[0-9]+ with a value from 0 to 255 ("-0" is 0).
std::optional<int> octetValue(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so a long text cannot overflow the int: "99999999999" is refused
    // at its third digit, when value is 999.
    if (value > 255) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

// The four numbers of a literal (as isIpv4Literal), or nothing.
std::optional<std::array<int, 4>> ipv4Parts(std::string_view text) {
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  std::array<int, 4> parts{};
  std::size_t count = 0;
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    const std::size_t dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    // Empty pieces are skipped, so extra dots do not count: "1..2.3.4." gives 1, 2, 3, 4.
    if (piece.empty()) continue;
    auto value = octetValue(piece);
    // The count is tested before parts is written, so a fifth piece gives nothing instead of
    // running past the array.
    if (count == parts.size() || !value) return std::nullopt;
    parts[count++] = *value;
  }
  if (count != parts.size()) return std::nullopt;
  return parts;
}

bool isAsciiAlphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// ---- blocking GET

std::optional<Bytes> syncHttpGet(const std::string& url, double timeoutSeconds, const Headers& headers) {
  initCurlOnce();
  if (!isValidUrl(url)) return std::nullopt;
  // Shared with the worker block, which may still be running after this call has returned.
  auto handover = std::make_shared<Handover>();
  // Raised before the block is queued, so a transfer waiting for a thread counts as running.
  ++transfersRunning;
  dispatch::globalQueue(dispatch::QoS::utility)->async([handover, url, timeoutSeconds, headers] {
    auto body = performGet(url, timeoutSeconds, headers);
    {
      std::lock_guard lock(handover->mutex);
      if (!handover->abandoned) handover->body = std::move(body);
      handover->finished = true;
    }
    handover->done.notify_all();
    --transfersRunning;
  });
  // The margin lets a transfer that times out report this itself. The wait is also the only bound
  // on total time: with a 5 s time-out, a transfer that keeps receiving data for a minute is given
  // up after 5 s plus the margin.
  auto wait = std::chrono::duration<double>(timeoutSeconds) + NimTiming::current().httpWaitMargin;
  std::unique_lock lock(handover->mutex);
  handover->done.wait_for(lock, wait, [&] { return handover->finished; });
  handover->abandoned = true;
  // The lock is still held while the body is moved out, so a late worker cannot write it
  // meanwhile. After an expired wait the body is empty.
  return std::move(handover->body);
}

std::size_t syncHttpGetTransfersRunning() { return transfersRunning.load(); }

// ---- DNS-over-HTTPS

std::optional<std::string> dohAnswerAddress(ByteView body) {
  // With exceptions turned off, invalid JSON gives a discarded value, which fails the object test
  // below.
  auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto answers = json.find("Answer");
  if (answers == json.end() || !answers->is_array()) return std::nullopt;
  // A single element that is not an object voids the whole reply, even if a good address comes
  // before it.
  for (const auto& answer : *answers) {
    if (!answer.is_object()) return std::nullopt;
  }
  for (const auto& answer : *answers) {
    auto type = answer.find("type");
    auto data = answer.find("data");
    // Type 1 is an A record; others, such as the CNAME records leading to it, are passed over.
    if (type == answer.end() || !type->is_number() || *type != 1) continue;
    if (data == answer.end() || !data->is_string()) continue;
    std::string address = trimWhitespaceAndNewlines(data->get<std::string>());
    if (isIpv4Literal(address) && !isSyntheticOrBogonIpv4(address)) return address;
  }
  return std::nullopt;
}

std::optional<std::string> resolveRealIpv4(std::string_view rawHost) {
  std::string host = trimWhitespaceAndNewlines(rawHost);
  if (host.empty()) return std::nullopt;
  if (isIpv4Literal(host)) return host;
  // Read before dohLock is taken, because dohNow locks the same non-recursive mutex. The value
  // also dates a new entry, so time spent on the requests counts against its lifetime.
  const double now = dohNow();
  {
    // The lock is confined to this block so that other lookups are not held up during the requests
    // below.
    std::lock_guard lock(dohLock);
    auto cached = dohCache.find(host);
    if (cached != dohCache.end() && cached->second.expiry > now) return cached->second.address;
  }
  const NimTiming timing = NimTiming::current();
  const double timeout = std::chrono::duration<double>(timing.dohRequestTimeout).count();
  const double lifetime = std::chrono::duration<double>(timing.dohCacheLifetime).count();
  for (const Resolver& resolver : kResolvers) {
    std::string url = settings::value(resolver.baseSetting) + resolver.path + "?name=" +
                      percentEncodeQueryValue(host) + "&type=1";
    auto body = syncHttpGet(url, timeout, {{"Accept", "application/dns-json"}});
    if (!body) continue;
    if (auto address = dohAnswerAddress(*body)) {
      std::lock_guard lock(dohLock);
      dohCache[host] = CachedAddress{*address, now + lifetime};
      return address;
    }
  }
  // A failure is not cached; the next call asks the resolvers again.
  return std::nullopt;
}

void setDohClock(std::function<double()> clock) {
  std::lock_guard lock(dohLock);
  dohClock = std::move(clock);
}

void clearDohCache() {
  std::lock_guard lock(dohLock);
  dohCache.clear();
}

// ---- address texts

bool isIpv4Literal(std::string_view text) { return ipv4Parts(text).has_value(); }

bool isSyntheticOrBogonIpv4(std::string_view text) {
  auto parts = ipv4Parts(text);
  // A text that is no IPv4 literal also gives false, so false alone does not mean a usable
  // address.
  if (!parts) return false;
  const int a = (*parts)[0], b = (*parts)[1];
  return a == 0 || a == 10 || a == 28 || (a == 100 && b >= 64 && b <= 127) || a == 127 ||
         (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 198 && (b == 18 || b == 19)) || a >= 224;
}

// ---- text helpers

std::string percentEncodeQueryValue(std::string_view value) {
  // Characters that would split or alter a query, such as "&", "=", "+", "#" and "%", are absent
  // here and get escaped: "a b&c" becomes "a%20b%26c". Text beyond ASCII is escaped byte by byte.
  static constexpr std::string_view kKept = "-._~!$'()*,;:@/?";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Unsigned, because a negative char shifted right would give an index outside kHex.
    auto byte = static_cast<unsigned char>(c);
    bool kept = isAsciiAlphanumeric(byte) || kKept.find(c) != std::string_view::npos;
    if (kept) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace vesk::im::NimProtocol
