/*
 * Runs URL session tasks on one worker thread that drives a libcurl multi handle. Other threads
 * hand it work by posting commands, which wake the loop, so the transfers themselves need no lock;
 * the task state shared with callers is written under its own mutex. A task goes from begin to a
 * decision on its response, through the body, to finish, which reports the result on the session's
 * delegate queue. A redirect or a response may wait for a delegate's answer; the answer returns as
 * a posted command that looks the transfer up by id, since it may have ended meanwhile.
 */
#include "foundation/loading/Engine.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/FileManager.h"
#include "foundation/loading/CookieShare.h"
#include "foundation/loading/CurlGlobal.h"
#include "foundation/loading/DataURL.h"
#include "foundation/loading/HeaderRules.h"
#include "foundation/loading/ResponseHead.h"
#include "foundation/loading/TaskState.h"
#include "foundation/loading/TrustStore.h"

namespace foundation::loading {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Compared with the redirects already followed, so the sixteenth is still followed and the
// seventeenth ends the task with httpTooManyRedirects.
constexpr int kMaxRedirects = 16;
// A delegate that falls this far behind pauses its transfer until it is
// back under the lower mark.
constexpr std::int64_t kQueuedHighMark = 4 * 1024 * 1024;
constexpr std::int64_t kQueuedLowMark = 1024 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// Several libcurl codes fold into one session error; whatever is not listed, such as a failed send
// or receive, counts as a lost connection.
Error errorOf(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return urlError(URLErrorCode::unsupportedURL);
    case CURLE_COULDNT_RESOLVE_HOST:
      return urlError(URLErrorCode::cannotFindHost);
    case CURLE_COULDNT_CONNECT:
      return urlError(URLErrorCode::cannotConnectToHost);
    case CURLE_OPERATION_TIMEDOUT:
      return urlError(URLErrorCode::timedOut);
    case CURLE_PEER_FAILED_VERIFICATION:
      return urlError(URLErrorCode::serverCertificateUntrusted);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return urlError(URLErrorCode::secureConnectionFailed);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return urlError(URLErrorCode::badServerResponse);
    default:
      return urlError(URLErrorCode::networkConnectionLost);
  }
}

bool isServedScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

std::string originOf(const URL& url) {
  std::string text = url.absoluteString();
  std::size_t start = text.find("//");
  if (start == std::string::npos) return lower(text);
  std::size_t end = text.find_first_of("/?#", start + 2);
  return lower(text.substr(0, end));
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// One task's transfer, owned and touched by the worker thread only.
struct Transfer {
  // In receiving, no decision has been made yet; in awaitingAnswer, a reply is pending and body
  // data is put off with a pause; in streaming, the body flows to consume.
  enum class Phase { receiving, awaitingAnswer, streaming };

  std::uint64_t id = 0;
  std::shared_ptr<URLSessionTask> task;
  TaskState* state = nullptr;
  std::shared_ptr<URLSession> session;
  URLRequest request;
  int redirects = 0;

  CURL* easy = nullptr;
  bool inMulti = false;
  curl_slist* headerList = nullptr;
  ResponseHead head;
  Phase phase = Phase::receiving;
  bool responseDecided = false;
  bool networkDone = false;
  std::shared_ptr<const URLResponse> response;
  std::shared_ptr<const HTTPURLResponse> redirectResponse;
  std::optional<Error> failure;
  std::optional<Bytes> dataURLBody;

  Bytes body;
  std::size_t received = 0;
  int fileFd = -1;
  std::string filePath;

  Clock::duration idleTimeout{};
  // The largest time point means no idle limit, used while the wait is on a delegate and not on
  // the network. The resource deadline keeps running through such waits.
  Clock::time_point idleDeadline = Clock::time_point::max();
  Clock::time_point resourceDeadline = Clock::time_point::max();
  bool backpressured = false;
  // Bytes handed to the delegate queue and not yet processed. Shared because blocks on that queue
  // still subtract from it after the transfer is gone.
  std::shared_ptr<std::atomic<std::int64_t>> queued = std::make_shared<std::atomic<std::int64_t>>(0);

  explicit Transfer(URLRequest first) : request(std::move(first)) {}
};

}  // namespace

struct Engine::Worker {
  // The multi handle must exist before the thread that polls it starts. The engine is not
  // destroyed at exit, so the exit handler is what stops and joins the thread.
  Worker() {
    initialiseCurl();
    multi = curl_multi_init();
    thread = std::thread([this] { loop(); });
    std::atexit([] { Engine::shared().worker_->stop(); });
  }

  // Callable from other threads and from the worker itself. After stop the command is dropped
  // without running. The wakeup makes a poll in progress return, so the command does not wait out
  // the timeout.
  void post(std::function<void()> command) {
    {
      std::lock_guard lock(mutex);
      if (quitting) return;
      commands.push_back(std::move(command));
    }
    curl_multi_wakeup(multi);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (quitting) return;
      quitting = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
  }

  // --- the loop ---

  void loop() {
    // Commands come first so that new and resumed transfers take part in this round's perform.
    // Finished handles are dealt with before deadlines, so a transfer that ends in this round is
    // not reported as timed out.
    for (;;) {
      if (!runCommands()) return;
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        // The result is passed by value because networkDone removes the handle, after which
        // libcurl's message may no longer be read.
        if (transfer) networkDone(*transfer, message->data.result);
      }
      expireDeadlines();
      curl_multi_poll(multi, nullptr, 0, pollTimeoutMs(), nullptr);
    }
  }

  // Each command is dropped once run, so nothing it holds outlives it.
  bool runCommands() {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lock(mutex);
      if (quitting) return false;
      // Swapping the list out lets commands run without the lock, so one that posts again does not
      // deadlock; what it posts runs on the next pass.
      pending.swap(commands);
    }
    for (auto& command : pending) std::exchange(command, nullptr)();
    return true;
  }

  int pollTimeoutMs() {
    long curlTimeout = -1;
    curl_multi_timeout(multi, &curlTimeout);
    auto nearest = Clock::time_point::max();
    for (auto& [id, transfer] : transfers)
      nearest = std::min({nearest, transfer->idleDeadline, transfer->resourceDeadline});
    long timeout = curlTimeout < 0 ? 1000 : std::min(curlTimeout, 1000L);
    if (nearest != Clock::time_point::max()) {
      // Rounded up: with 0.4 ms left the wait is 1 ms, where rounding down would give 0 and spin
      // until the deadline. A deadline already past gives a count of zero or less, raised to 0
      // below.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count();
      timeout = std::min<long>(timeout, std::max<long>(wait, 0));
    }
    return static_cast<int>(timeout);
  }

  void expireDeadlines() {
    auto now = Clock::now();
    // Collected first and finished afterwards, since finish erases from the map being walked.
    std::vector<Transfer*> expired;
    for (auto& [id, transfer] : transfers) {
      if (now >= transfer->idleDeadline || now >= transfer->resourceDeadline) expired.push_back(transfer.get());
    }
    for (Transfer* transfer : expired) finish(*transfer, urlError(URLErrorCode::timedOut));
  }

  Transfer* find(std::uint64_t id) {
    auto found = transfers.find(id);
    return found == transfers.end() ? nullptr : found->second.get();
  }

  // --- starting ---

  void begin(std::shared_ptr<URLSessionTask> task) {
    TaskState& state = *task->state_;
    auto owned = std::make_unique<Transfer>(state.originalRequest);
    Transfer& transfer = *owned;
    transfer.id = ++lastId;
    transfer.task = task;
    transfer.state = &state;
    transfer.session = state.session;
    transfers.emplace(transfer.id, std::move(owned));

    // A task cancelled before this command ran had no transfer for cancel to find, so the
    // canceling state is checked here.
    bool cancelled;
    {
      std::lock_guard lock(state.mutex);
      cancelled = state.state == URLSessionTask::State::canceling;
    }
    if (cancelled || !transfer.session->taskStarted(task)) {
      finish(transfer, urlError(URLErrorCode::cancelled));
      return;
    }
    const auto& configuration = transfer.session->configuration();
    transfer.idleTimeout = seconds(std::min(transfer.request.timeoutInterval, configuration.timeoutIntervalForRequest));
    transfer.resourceDeadline = Clock::now() + seconds(configuration.timeoutIntervalForResource);

    std::string scheme = lower(transfer.request.url.scheme());
    if (scheme == "data") {
      beginDataURL(transfer);
    } else if (isServedScheme(scheme)) {
      openEasy(transfer);
    } else {
      finish(transfer, urlError(URLErrorCode::unsupportedURL));
    }
  }

  // A data: URL takes the same path as a network response, with networkDone already set and the
  // decoded bytes parked in dataURLBody. For a delegate task accept returns hold, and settle
  // delivers the bytes once the delegate allows them.
  void beginDataURL(Transfer& transfer) {
    auto content = decodeDataURL(transfer.request.url.absoluteString());
    if (!content) {
      finish(transfer, urlError(URLErrorCode::unsupportedURL));
      return;
    }
    transfer.networkDone = true;
    transfer.responseDecided = true;
    auto length = static_cast<std::int64_t>(content->bytes.size());
    transfer.dataURLBody = std::move(content->bytes);
    settle(transfer, accept(transfer, std::make_shared<URLResponse>(transfer.request.url, content->mimeType, length)));
  }

  // Called for the first request and again for each redirect followed, so the state of the
  // previous response is reset here; the redirect count and the resource deadline carry over.
  void openEasy(Transfer& transfer) {
    transfer.head = ResponseHead();
    transfer.phase = Transfer::Phase::receiving;
    transfer.responseDecided = false;
    transfer.networkDone = false;
    transfer.idleDeadline = Clock::now() + transfer.idleTimeout;

    CURL* easy = curl_easy_init();
    transfer.easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, transfer.request.url.absoluteString().c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Worker::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Worker::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    setMethod(easy, transfer.request.httpMethod);
    for (const auto& [name, value] : transfer.request.allHTTPHeaderFields()) {
      if (!isSendableHeader(name, value)) continue;
      // libcurl sends a header with an empty value when its line ends in ';'. With a ':' and
      // nothing after it, the header would be left out instead.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      transfer.headerList = curl_slist_append(transfer.headerList, line.c_str());
    }
    // libcurl keeps this pointer without copying the list, so closeEasy frees it after the handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
    if (isLoopbackHost(transfer.request.url.host())) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    const std::string& caFile = transfer.session->caFile_;
    if (!caFile.empty()) {
      // In place of the system's anchors, never beside them.
      curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (!trustedAuthorities().empty() || !caFile.empty()) {
      // The store is built per connection, so the added authorities never
      // linger in a cached one.
      curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    if (!trustedAuthorities().empty()) curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Worker::onSslContext);
    const auto& configuration = transfer.session->configuration();
    if (configuration.httpCookieStorage && configuration.httpShouldSetCookies &&
        configuration.httpCookieAcceptPolicy != HTTPCookieAcceptPolicy::never) {
      curl_easy_setopt(easy, CURLOPT_SHARE, CookieShareAccess::handleOf(*configuration.httpCookieStorage));
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    }
    curl_multi_add_handle(multi, easy);
    transfer.inMulti = true;
  }

  static void setMethod(CURL* easy, const std::string& method) {
    if (method == "GET") return;
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  static CURLcode onSslContext(CURL*, void* context, void*) {
    addAuthoritiesToContext(context);
    return CURLE_OK;
  }

  // Does nothing when no handle is open, so finish can call it for data: URLs and refused tasks
  // too. It must not run inside a libcurl callback, which is still using the handle.
  void closeEasy(Transfer& transfer) {
    if (!transfer.easy) return;
    if (transfer.inMulti) curl_multi_remove_handle(multi, transfer.easy);
    curl_easy_cleanup(transfer.easy);
    curl_slist_free_all(transfer.headerList);
    transfer.easy = nullptr;
    transfer.inMulti = false;
    transfer.headerList = nullptr;
  }

  // --- libcurl's callbacks ---

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.idleDeadline = Clock::now() + transfer.idleTimeout;
    transfer.head.addLine(std::string_view(data, size * count));
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    return Engine::shared().worker_->receive(transfer, data, size * count);
  }

  enum class Decision { proceed, hold, failed };

  // Returning the pause value makes libcurl keep this chunk and offer it again on resume, so none
  // of it may be consumed before such a return. Returning 0 for a chunk aborts the handle with a
  // write error, and networkDone then reports the recorded failure.
  std::size_t receive(Transfer& transfer, const char* data, std::size_t size) {
    transfer.idleDeadline = Clock::now() + transfer.idleTimeout;
    if (!transfer.responseDecided) {
      Decision decision = decide(transfer);
      if (decision == Decision::failed) return 0;
      if (decision == Decision::hold) return CURL_WRITEFUNC_PAUSE;
    }
    if (transfer.phase != Transfer::Phase::streaming) return CURL_WRITEFUNC_PAUSE;
    // Checked before the chunk is queued, so the total can pass the high mark by one chunk. The
    // idle limit is lifted because the delay is the delegate's, not the server's.
    if (transfer.state->style == TaskStyle::delegateData && *transfer.queued > kQueuedHighMark) {
      transfer.backpressured = true;
      transfer.idleDeadline = Clock::time_point::max();
      return CURL_WRITEFUNC_PAUSE;
    }
    return consume(transfer, data, size) ? size : 0;
  }

  // --- the response ---

  // The head is complete: a redirect to follow or ask about, or the final response.
  Decision decide(Transfer& transfer) {
    // Marked first, since a chunk offered again after a pause must not bring a second decision.
    transfer.responseDecided = true;
    auto response =
        std::make_shared<HTTPURLResponse>(transfer.request.url, transfer.head.status(), transfer.head.lines());
    int status = response->statusCode();
    auto location = response->value("Location");
    bool redirect = location && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
    if (!redirect) return accept(transfer, response);

    auto target = resolved(transfer.request.url, *location);
    if (!target || !isServedScheme(lower(target->scheme())))
      return fail(transfer, urlError(URLErrorCode::unsupportedURL));
    if (transfer.redirects >= kMaxRedirects) return fail(transfer, urlError(URLErrorCode::httpTooManyRedirects));
    URLRequest next = redirected(transfer.request, *target, status);
    transfer.phase = Transfer::Phase::awaitingAnswer;
    transfer.idleDeadline = Clock::time_point::max();
    transfer.redirectResponse = response;
    auto delegate = transfer.session->delegate();
    if (!delegate) {
      std::uint64_t id = transfer.id;
      // Posted, not called: decide may be running inside libcurl's write callback, where the
      // handle can't be closed and replaced.
      post([this, id, next] { redirectAnswered(id, next); });
      return Decision::hold;
    }
    std::uint64_t id = transfer.id;
    auto session = transfer.session;
    auto task = transfer.task;
    // The delegate is called on its own queue and may answer later. The answer carries the id and
    // no transfer pointer, so one that comes after the task has ended finds nothing and is
    // ignored.
    session->delegateQueue()->async([this, id, session, task, delegate, response, next] {
      delegate->willPerformHTTPRedirection(
          session, task, *response, next, [this, id](std::optional<URLRequest> answer) {
            post([this, id, answer = std::move(answer)] { redirectAnswered(id, answer); });
          });
    });
    return Decision::hold;
  }

  // A Location, relative or absolute, against the URL it came from.
  static std::optional<URL> resolved(const URL& base, const std::string& location) {
    CURLU* url = curl_url();
    std::optional<URL> target;
    char* text = nullptr;
    if (curl_url_set(url, CURLUPART_URL, base.absoluteString().c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      target = URL::parse(text);
    }
    curl_free(text);
    curl_url_cleanup(url);
    return target;
  }

  // A 303 turns methods other than HEAD into GET, and 301 and 302 do so for POST alone; 307 and
  // 308 keep the method. A PUT answered with 302 therefore stays a PUT. Authorization and Cookie
  // headers are dropped when the origin changes, so they are not passed on to another host.
  static URLRequest redirected(const URLRequest& from, const URL& target, int status) {
    URLRequest next = from;
    next.url = target;
    if ((status == 303 && from.httpMethod != "HEAD") ||
        ((status == 301 || status == 302) && from.httpMethod == "POST")) {
      next.httpMethod = "GET";
    }
    if (originOf(target) != originOf(from.url)) {
      next.removeValue("Authorization");
      next.removeValue("Cookie");
    }
    return next;
  }

  // With no answer, the redirect response itself becomes the result and its paused body is read.
  // Otherwise the old handle is closed before the next one opens. The delegate may have changed
  // the proposed request, so its scheme is checked again.
  void redirectAnswered(std::uint64_t id, std::optional<URLRequest> answer) {
    Transfer* transfer = find(id);
    if (!transfer) return;
    if (!answer) {
      settle(*transfer, accept(*transfer, transfer->redirectResponse));
      return;
    }
    if (!isServedScheme(lower(answer->url.scheme()))) {
      finish(*transfer, urlError(URLErrorCode::unsupportedURL));
      return;
    }
    closeEasy(*transfer);
    ++transfer->redirects;
    transfer->request = *answer;
    {
      std::lock_guard lock(transfer->state->mutex);
      transfer->state->currentRequest = *answer;
    }
    openEasy(*transfer);
  }

  // Delegate tasks stop here to wait for a disposition, and bodyCap is not applied to them. For
  // the other styles a declared length over the cap fails early, before a download file is made.
  // When dropsExcess holds, a long body is no failure and is cut in consume instead.
  Decision accept(Transfer& transfer, std::shared_ptr<const URLResponse> response) {
    transfer.response = response;
    {
      std::lock_guard lock(transfer.state->mutex);
      transfer.state->response = response;
    }
    TaskStyle style = transfer.state->style;
    if (style == TaskStyle::delegateData) {
      transfer.phase = Transfer::Phase::awaitingAnswer;
      transfer.idleDeadline = Clock::time_point::max();
      askDisposition(transfer);
      return Decision::hold;
    }
    if (response->expectedContentLength() > static_cast<std::int64_t>(transfer.request.bodyCap) &&
        !dropsExcess(transfer)) {
      return fail(transfer, urlError(URLErrorCode::dataLengthExceedsMaximum));
    }
    if (style == TaskStyle::download && !openDownloadFile(transfer)) {
      return fail(transfer, urlError(URLErrorCode::cannotCreateFile));
    }
    transfer.phase = Transfer::Phase::streaming;
    return Decision::proceed;
  }

  void askDisposition(Transfer& transfer) {
    std::uint64_t id = transfer.id;
    auto session = transfer.session;
    auto task = std::static_pointer_cast<URLSessionDataTask>(transfer.task);
    auto response = transfer.response;
    session->delegateQueue()->async([this, id, session, task, response] {
      auto answer = [this, id](URLSessionResponseDisposition disposition) {
        post([this, id, disposition] { dispositionAnswered(id, disposition); });
      };
      if (auto delegate = session->delegate()) {
        delegate->didReceiveResponse(session, task, response, answer);
      } else {
        answer(URLSessionResponseDisposition::allow);
      }
    });
  }

  void dispositionAnswered(std::uint64_t id, URLSessionResponseDisposition disposition) {
    Transfer* transfer = find(id);
    if (!transfer) return;
    if (disposition == URLSessionResponseDisposition::cancel) {
      finish(*transfer, urlError(URLErrorCode::cancelled));
      return;
    }
    // The phase must change before settle, because resuming can call the write callback at once,
    // and receive pauses again in the other phases.
    transfer->phase = Transfer::Phase::streaming;
    settle(*transfer, Decision::proceed);
  }

  // Records the error instead of finishing, since the caller may be inside a libcurl callback;
  // settle or networkDone ends the transfer later.
  Decision fail(Transfer& transfer, Error error) {
    transfer.failure = std::move(error);
    return Decision::failed;
  }

  // After a decision outside libcurl's callbacks: go on, wait, or end.
  void settle(Transfer& transfer, Decision decision) {
    if (decision == Decision::hold) return;
    if (decision == Decision::failed) {
      finish(transfer, *transfer.failure);
      return;
    }
    // Tested before networkDone, which is also set for a data: URL; the other order would finish
    // without delivering the body.
    if (transfer.dataURLBody) {
      Bytes bytes = std::move(*transfer.dataURLBody);
      transfer.dataURLBody.reset();
      bool consumed = consume(transfer, reinterpret_cast<const char*>(bytes.data()), bytes.size());
      finish(transfer, consumed ? std::nullopt : transfer.failure);
      return;
    }
    if (transfer.networkDone) {
      finish(transfer, transfer.failure);
      return;
    }
    transfer.idleDeadline = Clock::now() + transfer.idleTimeout;
    curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
  }

  // --- the body ---

  bool consume(Transfer& transfer, const char* data, std::size_t size) {
    // For network bodies this counts bytes after libcurl has decompressed them, so a small
    // compressed body that swells beyond bodyCap is caught below although its declared length
    // passed accept.
    transfer.received += size;
    switch (transfer.state->style) {
      case TaskStyle::completionData:
        if (transfer.received > transfer.request.bodyCap) {
          if (dropsExcess(transfer)) return keepUpToCap(transfer, data, size);
          fail(transfer, urlError(URLErrorCode::dataLengthExceedsMaximum));
          return false;
        }
        transfer.body.insert(transfer.body.end(), data, data + size);
        return true;
      case TaskStyle::download:
        if (transfer.received > transfer.request.bodyCap) {
          fail(transfer, urlError(URLErrorCode::dataLengthExceedsMaximum));
          return false;
        }
        if (!writeAll(transfer.fileFd, data, size)) {
          fail(transfer, urlError(URLErrorCode::cannotCreateFile));
          return false;
        }
        return true;
      case TaskStyle::delegateData:
        deliverData(transfer, Bytes(data, data + size));
        return true;
    }
    return false;
  }

  static bool dropsExcess(const Transfer& transfer) {
    return transfer.state->style == TaskStyle::completionData && transfer.request.dropsBodyBeyondCap;
  }

  // With a cap of 10 and 8 bytes held, a chunk of 5 adds 2 and later chunks add 0. It still
  // returns true, so the rest is read and discarded and the excess causes no error.
  static bool keepUpToCap(Transfer& transfer, const char* data, std::size_t size) {
    std::size_t room = transfer.request.bodyCap - std::min(transfer.request.bodyCap, transfer.body.size());
    transfer.body.insert(transfer.body.end(), data, data + std::min(room, size));
    return true;
  }

  void deliverData(Transfer& transfer, Bytes bytes) {
    auto size = static_cast<std::int64_t>(bytes.size());
    *transfer.queued += size;
    std::uint64_t id = transfer.id;
    auto session = transfer.session;
    auto task = std::static_pointer_cast<URLSessionDataTask>(transfer.task);
    auto queued = transfer.queued;
    session->delegateQueue()->async([this, id, session, task, queued, size, bytes = std::move(bytes)] {
      if (auto delegate = session->delegate()) delegate->didReceiveData(session, task, bytes);
      // With 1,100,000 bytes queued and a block of 100,000, the count falls to 1,000,000 and
      // crosses the low mark of 1,048,576, so drained is posted for that crossing and not after
      // each block.
      std::int64_t before = queued->fetch_sub(size);
      if (before > kQueuedLowMark && before - size <= kQueuedLowMark) post([this, id] { drained(id); });
    });
  }

  // Runs on the worker, so it can't slip in between receive's check of the count and its setting
  // of backpressured. The flag is cleared before resuming, because the resumed callback may set it
  // again.
  void drained(std::uint64_t id) {
    Transfer* transfer = find(id);
    if (!transfer || !transfer->backpressured || *transfer->queued > kQueuedLowMark) return;
    transfer->backpressured = false;
    transfer->idleDeadline = Clock::now() + transfer->idleTimeout;
    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
  }

  bool openDownloadFile(Transfer& transfer) {
    std::string folder = FileManager::defaultManager().temporaryDirectory().path();
    if (!folder.ends_with('/')) folder += '/';
    std::string path = folder + "CFNetworkDownload_XXXXXX.tmp";
    // mkstemps writes the unique name over the X's in path; 4 is the length of ".tmp", which has
    // to stay at the end.
    int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) return false;
    transfer.fileFd = fd;
    transfer.filePath = path;
    return true;
  }

  // --- the end ---

  void networkDone(Transfer& transfer, CURLcode code) {
    curl_multi_remove_handle(multi, transfer.easy);
    transfer.inMulti = false;
    transfer.networkDone = true;
    // A recorded failure goes before the code, which may be just the write error that receive
    // caused by returning 0. An undecided response after success means that no body bytes came, as
    // with HEAD or a 204, so the decision is made here and may still wait for a delegate.
    if (transfer.failure) {
      finish(transfer, *transfer.failure);
    } else if (code != CURLE_OK) {
      finish(transfer, errorOf(code));
    } else if (!transfer.responseDecided) {
      settle(transfer, decide(transfer));
    } else {
      finish(transfer, std::nullopt);
    }
  }

  void cancel(const std::shared_ptr<URLSessionTask>& task) {
    // Returns right after finish, which has erased the entry the loop stands on. A task that is
    // not found has ended or has not begun.
    for (auto& [id, transfer] : transfers) {
      if (transfer->task == task) {
        finish(*transfer, urlError(URLErrorCode::cancelled));
        return;
      }
    }
  }

  // Callers must not touch the transfer afterwards, as erase destroys it. The handle is closed
  // first so that no callback can reach the transfer, and the file is closed before its path is
  // handed out. Session and task move to locals because taskEnded needs both after the erase.
  void finish(Transfer& transfer, std::optional<Error> error) {
    closeEasy(transfer);
    if (transfer.fileFd >= 0) ::close(transfer.fileFd);
    {
      std::lock_guard lock(transfer.state->mutex);
      transfer.state->state = URLSessionTask::State::completed;
      transfer.state->error = error;
    }
    deliverCompletion(transfer, std::move(error));
    auto session = std::move(transfer.session);
    auto task = std::move(transfer.task);
    transfers.erase(transfer.id);
    session->taskEnded(task.get());
  }

  void deliverCompletion(Transfer& transfer, std::optional<Error> error) {
    auto session = transfer.session;
    auto task = transfer.task;
    auto response = transfer.response;
    switch (transfer.state->style) {
      case TaskStyle::completionData: {
        std::optional<Bytes> body;
        if (!error) body = std::move(transfer.body);
        session->delegateQueue()->async([task, response, error, body = std::move(body)]() mutable {
          if (task->state_->dataCompletion) task->state_->dataCompletion(std::move(body), response, error);
        });
        break;
      }
      case TaskStyle::download: {
        std::string path = transfer.filePath;
        // The one-shot flag is taken after the error test, so it stays set until a download with a
        // file would have succeeded.
        if (!path.empty() && (error || takeEndWithoutFile())) {
          ::unlink(path.c_str());  // a partial file never outlives its task
          path.clear();
        }
        session->delegateQueue()->async([task, response, error, path] {
          std::optional<URL> location;
          if (!path.empty()) location = URL::fileURL(path);
          if (task->state_->downloadCompletion) task->state_->downloadCompletion(location, response, error);
          // The file lives until the completion returns, so the receiver must move or read it
          // before then; if it was moved, unlink finds nothing.
          if (!path.empty()) ::unlink(path.c_str());
        });
        break;
      }
      case TaskStyle::delegateData:
        session->delegateQueue()->async([session, task, error] {
          if (auto delegate = session->delegate()) delegate->didCompleteWithError(session, task, error);
        });
        break;
    }
  }

  bool takeEndWithoutFile() { return endWithoutFile.exchange(false); }

  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::vector<std::function<void()>> commands;
  bool quitting = false;
  std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::uint64_t lastId = 0;
  std::atomic<bool> endWithoutFile{false};
};

Engine& Engine::shared() {
  static auto* engine = new Engine();  // lives for the process
  return *engine;
}

Engine::Engine() : worker_(new Worker()) {}

// Returns without waiting for the transfer; the queued command keeps the task alive until begin
// takes hold of it.
void Engine::start(std::shared_ptr<URLSessionTask> task) {
  worker_->post([this, task = std::move(task)] { worker_->begin(task); });
}

void Engine::cancel(std::shared_ptr<URLSessionTask> task) {
  worker_->post([this, task = std::move(task)] { worker_->cancel(task); });
}

void Engine::endNextDownloadWithoutFile() { worker_->endWithoutFile = true; }

}  // namespace foundation::loading
