// The host's module bases: a plain native module, the event-emitter base and
// the view-manager base.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jshost/Value.h"

namespace uikit {
class UIView;
}

namespace jshost {

class Bridge;

class Module : public std::enable_shared_from_this<Module> {
 public:
  Module() = default;
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The host calls this once when it reloads or shuts down.
  virtual void invalidate() {}

  // The bridge that created the module; null for a module made by hand.
  Bridge* bridge() const { return bridge_.load(); }

 protected:
  // A weak reference to this module as its own class, for callbacks that
  // must not keep the module alive.
  template <class Self>
  std::weak_ptr<Self> weakSelf(Self* self) {
    return std::static_pointer_cast<Self>(self->shared_from_this());
  }

 private:
  friend class Bridge;
  std::atomic<Bridge*> bridge_{nullptr};
  std::size_t bridgeIndex_ = 0;  // of the module in its bridge, set before bridge_
};

// Sends events to the JavaScript layer. The host counts the JavaScript
// listeners: the first one calls startObserving, removing the last one calls
// stopObserving, and an event sent while nobody listens is dropped.
class EventEmitter : public Module {
 public:
  virtual std::vector<std::string> supportedEvents() const = 0;
  virtual void startObserving() {}
  virtual void stopObserving() {}

  // Safe from any thread.
  void sendEvent(const std::string& name, Value body);

  // Called by the host on the module's method queue.
  void addListener(const std::string& eventName);
  void removeListeners(int count);
  int listenerCount() const;

 private:
  // The mutex orders the changes (and the observing calls they lead to);
  // sendEvent reads the count without it.
  std::mutex listenersMutex_;
  std::atomic<int> listenerCount_{0};
};

class ViewManager : public Module {
 public:
  // A new view for the host to show; called on the main thread.
  virtual std::shared_ptr<uikit::UIView> view() = 0;
  virtual Dictionary constantsToExport() { return {}; }
};

}  // namespace jshost
