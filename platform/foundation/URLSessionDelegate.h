// Stand-in for Foundation's session, task and data delegate protocols. Every
// call comes on the session's delegate queue. A completion handler may be
// called from any thread, at once or later; the transfer waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/Error.h"
#include "foundation/URLRequest.h"
#include "foundation/URLResponse.h"

namespace foundation {

class URLSession;
class URLSessionTask;
class URLSessionDataTask;

enum class URLSessionResponseDisposition { cancel, allow };

class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate() = default;

  // The session was invalidated and will call nothing more; it has let go
  // of its delegate after this.
  virtual void didBecomeInvalid(const std::shared_ptr<URLSession>& session, const std::optional<Error>& error);

  // A 3xx with a Location the stand-in would follow (http or https). Answer
  // the request to follow, or none: the 3xx is then the task's final
  // response. Asked of every task of the session, completion-style ones too.
  virtual void willPerformHTTPRedirection(const std::shared_ptr<URLSession>& session,
                                          const std::shared_ptr<URLSessionTask>& task, const HTTPURLResponse& response,
                                          URLRequest newRequest,
                                          std::function<void(std::optional<URLRequest>)> completionHandler);

  // Delegate-style data tasks only: the final response, before any data.
  // `cancel` ends the task with "cancelled".
  virtual void didReceiveResponse(const std::shared_ptr<URLSession>& session,
                                  const std::shared_ptr<URLSessionDataTask>& task,
                                  const std::shared_ptr<const URLResponse>& response,
                                  std::function<void(URLSessionResponseDisposition)> completionHandler);
  virtual void didReceiveData(const std::shared_ptr<URLSession>& session,
                              const std::shared_ptr<URLSessionDataTask>& task, const std::vector<std::uint8_t>& data);
  virtual void didCompleteWithError(const std::shared_ptr<URLSession>& session,
                                    const std::shared_ptr<URLSessionTask>& task, const std::optional<Error>& error);
};

}  // namespace foundation
