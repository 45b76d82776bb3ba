// Stand-in for Foundation's URLSession, over libcurl. One worker thread owns
// one multi handle and runs every transfer; it never runs the caller's code:
// every completion and delegate call is posted to the session's delegate
// queue (serial; the session's own when none is given), in order.
//
// As in Foundation, a session lives, and holds its delegate strongly, until
// it is invalidated; the shared session is never invalidated.
//
// What is served: http, https and `data:` URLs. Any other scheme (file:,
// ftp:, none) ends the task with "unsupported URL" (-1002) and nothing is
// read. Redirects (301, 302, 303, 307, 308) are followed by the stand-in, at
// most 16, to http or https only, after asking the delegate; Authorization
// and Cookie fields set by the caller are not carried to another origin.
// Status codes are not interpreted. gzip and deflate bodies are decoded; no
// User-Agent is added; loopback hosts never go through a proxy. TLS is
// verified with the system's trust anchors (and, for tests, the
// authorities FoundationStandIn.h adds); the setting `tls_ca_file`, read
// when a session is made, names a PEM file of authorities trusted in place
// of the system's. A header whose name is not an HTTP
// token, or whose value holds CR, LF or NUL, is not sent.
//
// Time-outs, kept to the millisecond, end a task with "The request timed
// out." (-1001): the idle one (the smaller of the request's and the
// configuration's request time-out; every byte received resets it, and it
// does not run while the transfer waits on the delegate) and the
// configuration's resource time-out.
//
// A completion-style data task keeps at most its request's body cap; past
// it, or past it in a download, the task ends with -1103 and no body (a
// partial download file is removed), unless the request drops the excess. A slow delegate pauses its transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/URLError.h"
#include "foundation/URLRequest.h"
#include "foundation/URLResponse.h"
#include "foundation/URLSessionConfiguration.h"
#include "foundation/URLSessionDelegate.h"
#include "foundation/URLSessionTask.h"

namespace foundation {

namespace loading {
class Engine;
}

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // Data (possibly empty) and no error, or no data and the error.
  using DataCompletion = std::function<void(std::optional<Bytes> data, std::shared_ptr<const URLResponse> response,
                                            std::optional<Error> error)>;
  // The file in the container's tmp folder, removed once the completion
  // returns; move it away to keep it.
  using DownloadCompletion = std::function<void(
      std::optional<URL> location, std::shared_ptr<const URLResponse> response, std::optional<Error> error)>;

  // The default configuration, no delegate, a serial delegate queue of its own.
  static std::shared_ptr<URLSession> shared();
  static std::shared_ptr<URLSession> make(URLSessionConfiguration configuration,
                                          std::shared_ptr<URLSessionDelegate> delegate = nullptr,
                                          dispatch::QueuePtr delegateQueue = nullptr);
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  // The completion comes on the delegate queue; the delegate hears only of
  // redirects.
  std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request, DataCompletion completion);
  // Delegate style: the response, whose answer is awaited before any data,
  // then the data, then the completion, all through the delegate.
  std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request);
  std::shared_ptr<URLSessionDownloadTask> downloadTask(URLRequest request, DownloadCompletion completion);

  // Cancels every task and lets go of the delegate once they have ended
  // (after didBecomeInvalid). Tasks made afterwards end with "cancelled"
  // when resumed. The shared session ignores it.
  void invalidateAndCancel();

  const URLSessionConfiguration& configuration() const { return configuration_; }
  const dispatch::QueuePtr& delegateQueue() const { return delegateQueue_; }
  // None once the session let go of it.
  std::shared_ptr<URLSessionDelegate> delegate() const;

 private:
  URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
             dispatch::QueuePtr delegateQueue, bool isShared);
  template <typename Task>
  std::shared_ptr<Task> makeTask(URLRequest request, int style, DataCompletion data, DownloadCompletion download);
  bool taskStarted(const std::shared_ptr<URLSessionTask>& task);
  void taskEnded(const URLSessionTask* task);
  void finishInvalidationIfIdle(std::unique_lock<std::mutex>& lock);

  URLSessionConfiguration configuration_;
  dispatch::QueuePtr delegateQueue_;
  bool isShared_;
  std::string caFile_;
  mutable std::mutex mutex_;
  std::shared_ptr<URLSessionDelegate> delegate_;
  bool invalidated_ = false;
  bool invalidationDelivered_ = false;
  std::vector<std::weak_ptr<URLSessionTask>> running_;
  friend class loading::Engine;
};

}  // namespace foundation
