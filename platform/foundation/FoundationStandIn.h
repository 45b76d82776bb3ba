// Controls of the Foundation stand-in's URL loading, for tests and the
// development runner.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace foundation::standin {

// Trusts this authority (a PEM certificate) for https beside the system's
// anchors, as a test's loopback authority; no check is ever turned off.
void trustAuthority(const std::string& certificatePem);
void clearTrustedAuthorities();
// What trustAuthority added, for the other stand-ins that open https.
std::vector<std::string> trustedAuthorities();

// The next download task that would hand over a file completes without one
// and without an error.
void endNextDownloadWithoutFile();

// While alive, nothing more runs on the shared session's delegate queue.
class DelegateQueueHold {
 public:
  virtual ~DelegateQueueHold() = default;  // releases the queue
};
std::unique_ptr<DelegateQueueHold> holdSharedSessionDelegateQueue();

// Sessions made and not yet invalidated; the shared session is not counted.
std::size_t liveSessionCount();

}  // namespace foundation::standin
