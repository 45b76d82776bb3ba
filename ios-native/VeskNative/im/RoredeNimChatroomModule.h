// The JavaScript module "RoredeNimChatroom": chatroom connections in named
// channels ("live" is the live show's; any other key names a member room),
// each with one active client and, while it moves to another room, one
// pending client. Client statuses become promise results and events;
// messages, online counts and send results become events; `send` and
// `fetchChannelHistory` carry the traffic.
//
// Threads: the exported methods run on the host's method queue, listener
// calls and the switch time-out on the main queue, the writes of sends and
// history requests on the module's serial I/O queue and every stop of a released client on its serial
// teardown queue. lock_ guards the channels and hasListeners_; it is never
// held while a promise settles, an event goes out, a client is called or work
// is queued. A client's send hook takes lock_ under the client's own locks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dispatch/Dispatch.h"
#include "im/NimChatroomClient.h"
#include "jshost/Module.h"
#include "jshost/Promise.h"

namespace vesk::im {

class RoredeNimChatroomModule : public jshost::EventEmitter, public NimChatroomClientListener {
 public:
  RoredeNimChatroomModule();

  // Host operations.
  std::vector<std::string> supportedEvents() const override;
  void startObserving() override;
  void stopObserving() override;
  void invalidate() override;

  // Channels.
  void connect(const std::string& appKey, const std::string& account, const std::string& token,
               const std::string& roomId, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void connectChannel(const std::string& channelKey, const std::string& appKey, const std::string& account,
                      const std::string& token, const std::string& roomId, jshost::PromiseResolve resolve,
                      jshost::PromiseReject reject);
  void connectChannelAuto(const std::string& channelKey, const std::string& appKey, const std::string& account,
                          const std::string& token, const std::string& roomId, bool autoReconnect,
                          jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void switchChannelRoom(const std::string& channelKey, const std::string& appKey, const std::string& account,
                         const std::string& token, const std::string& nextRoomId, jshost::PromiseResolve resolve,
                         jshost::PromiseReject reject);
  void disconnect();
  void disconnectChannel(const std::string& channelKey);
  void status(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void channelStatus(const std::string& channelKey, jshost::PromiseResolve resolve, jshost::PromiseReject reject);

  // Traffic.
  void send(const std::string& text, const std::string& customJson, jshost::PromiseResolve resolve,
            jshost::PromiseReject reject);
  void fetchChannelHistory(const std::string& channelKey, std::int64_t limit, double anchorTime,
                           jshost::PromiseResolve resolve, jshost::PromiseReject reject);

  // NimChatroomClientListener (main queue).
  void onChatroomStatus(NimChatroomClient& client, const std::string& state,
                        const std::optional<std::string>& detail) override;
  void onChatroomMessage(NimChatroomClient& client, const NimChatroomMessageView& message) override;
  void onChatroomOnlineCount(NimChatroomClient& client, std::int64_t count) override;
  void onChatroomSendResult(NimChatroomClient& client, const std::string& idClient, bool ok,
                            const std::optional<std::string>& detail) override;

 private:
  struct ChannelSlot;
  struct Credentials {
    const std::string& appKey;
    const std::string& account;
    const std::string& token;
  };
  using SlotPtr = std::shared_ptr<ChannelSlot>;
  using ClientPtr = std::shared_ptr<NimChatroomClient>;

  void connectMemberChannel(const std::string& channelKey, const Credentials& credentials, const std::string& roomId,
                            bool autoReconnect, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void connectSlot(const std::string& key, const Credentials& credentials, const std::string& roomId,
                   bool autoReconnect, bool pollOnlineCount, jshost::PromiseResolve resolve,
                   jshost::PromiseReject reject);
  void disconnectSlot(const std::string& channelKey, bool emitDisconnected);
  void sendOnIoQueue(ChannelSlot& slot, NimChatroomClient& client, const std::string& text,
                     const std::string& customJson, const jshost::PromiseResolve& resolve,
                     const jshost::PromiseReject& reject);
  void switchTimedOut(const std::string& key, const std::weak_ptr<NimChatroomClient>& pending);
  ClientPtr makeClient(const Credentials& credentials, const std::string& roomId, bool autoReconnect,
                       bool pollOnlineCount);
  void stopOnTeardownQueue(ClientPtr client);

  // Under lock_.
  SlotPtr getOrCreateSlotLocked(const std::string& key);
  SlotPtr slotLocked(const std::string& key) const;
  SlotPtr slotWithClientLocked(const NimChatroomClient& client) const;
  SlotPtr slotWithPendingLocked(const NimChatroomClient& client) const;
  // These release `lock` before they settle promises or send events.
  void handlePendingStatusLocked(std::unique_lock<std::mutex>& lock, ChannelSlot& slot, const std::string& state,
                                 const std::optional<std::string>& detail);
  void handleActiveStatusLocked(std::unique_lock<std::mutex>& lock, ChannelSlot& slot, const std::string& state,
                                const std::optional<std::string>& detail);

  void emitSlotStatus(const std::string& key, const std::string& roomId, const std::string& state,
                      const std::optional<std::string>& detail);
  void emit(const std::string& name, jshost::Dictionary body);

  mutable std::mutex lock_;
  dispatch::QueuePtr ioQueue_;
  dispatch::QueuePtr teardownQueue_;
  std::unordered_map<std::string, SlotPtr> channels_;
  bool hasListeners_ = false;
};

}  // namespace vesk::im
