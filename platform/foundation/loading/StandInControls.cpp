/*
 * Forwards the test controls to the trust store, engine and session registry, and can park the
 * shared session's delegate queue for as long as a hold object lives.
 */
#include <condition_variable>
#include <mutex>

#include "foundation/FoundationStandIn.h"
#include "foundation/URLSession.h"
#include "foundation/loading/Engine.h"
#include "foundation/loading/SessionRegistry.h"
#include "foundation/loading/TrustStore.h"

namespace foundation::standin {
namespace {

class SharedQueueHold final : public DelegateQueueHold {
 public:
  SharedQueueHold() : gate_(std::make_shared<Gate>()) {
    // The block takes its own reference to the gate, so the mutex and condition outlive the hold
    // even if the block wakes after the destructor has returned.
    URLSession::shared()->delegateQueue()->async([gate = gate_] {
      std::unique_lock lock(gate->mutex);
      gate->opened.wait(lock, [&] { return gate->open; });
    });
  }
  ~SharedQueueHold() override {
    {
      std::lock_guard lock(gate_->mutex);
      // Set under the mutex so that the waiting block cannot test the flag and then miss the
      // notification. If the block has not started yet, it finds the gate open and passes through.
      gate_->open = true;
    }
    gate_->opened.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_;
};

}  // namespace

void trustAuthority(const std::string& certificatePem) { loading::addTrustedAuthority(certificatePem); }
void clearTrustedAuthorities() { loading::clearTrustedAuthorities(); }
std::vector<std::string> trustedAuthorities() { return loading::trustedAuthorities(); }

void endNextDownloadWithoutFile() { loading::Engine::shared().endNextDownloadWithoutFile(); }

std::unique_ptr<DelegateQueueHold> holdSharedSessionDelegateQueue() { return std::make_unique<SharedQueueHold>(); }

std::size_t liveSessionCount() { return loading::SessionRegistry::shared().count(); }

}  // namespace foundation::standin
