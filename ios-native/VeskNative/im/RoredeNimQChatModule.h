// The JavaScript module "RoredeNimQChat": member rooms over one
// NimQChatClient. It connects and replaces the client, subscribes servers,
// sends messages and custom messages, reads voice-channel members, reports
// both links' states and turns pushed messages and custom notifications into
// events. While a connect waits, up to two passing QChat failures that look
// like a link still coming up are reported as "reconnecting" and keep the
// promise open.
//
// Events: "RoredeNimQChat:status", "RoredeNimQChat:nimStatus",
// "RoredeNimQChat:customNotification", "RoredeNimQChat:message".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "im/NimQChatClient.h"
#include "jshost/Module.h"
#include "jshost/Promise.h"

namespace vesk::im {

class RoredeNimQChatModule : public jshost::EventEmitter {
 public:
  RoredeNimQChatModule();

  std::vector<std::string> supportedEvents() const override;
  void startObserving() override;
  void stopObserving() override;
  void invalidate() override;

  void connect(const std::string& appKey, const std::string& account, const std::string& token,
               jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void subscribe(const std::string& serverId, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void subscribeBatch(const std::vector<std::string>& serverIds, jshost::PromiseResolve resolve,
                      jshost::PromiseReject reject);
  void send(const std::string& serverId, const std::string& channelId, const std::string& text,
            const std::string& extJson, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void sendCustom(const std::string& serverId, const std::string& channelId, const std::string& attachment,
                  const std::string& extJson, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void getRTCChannelOnlineMembers(const std::string& serverId, const std::string& channelId,
                                  jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void status(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void disconnect();

 private:
  // The listener of one client: it tags every report with that client, so
  // that reports of a client the module has replaced are dropped.
  class ClientListener;
  using ClientPtr = std::shared_ptr<NimQChatClient>;
  using WeakClient = std::weak_ptr<NimQChatClient>;

  // Listener calls, on the main queue.
  void onQChatStatus(const WeakClient& from, const std::string& state, const std::optional<std::string>& detail);
  void onQChatNimStatus(const WeakClient& from, const std::string& state, const std::optional<std::string>& detail);
  void onQChatCustomNotification(const WeakClient& from, const NimCustomNotification& notification);
  void onQChatMessage(const WeakClient& from, const NimQChatMessage& message);
  bool isCurrentClientLocked(const WeakClient& from) const;
  bool isCurrentClient(const WeakClient& from) const;

  ClientPtr currentClient() const;
  void sendMessage(const std::string& serverId, const std::string& channelId, const std::string& text,
                   const std::string& extJson, const std::optional<std::string>& attachment,
                   jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void subscribeOnRpcQueue(const ClientPtr& client, std::vector<std::string> serverIds,
                           jshost::PromiseResolve resolve);
  void emit(const std::string& name, jshost::Dictionary body);

  mutable std::mutex stateLock_;  // every field below except rpcQueue_
  const dispatch::QueuePtr rpcQueue_;
  bool hasListeners_ = false;
  ClientPtr client_;
  std::shared_ptr<ClientListener> clientListener_;  // the current client's listener
  jshost::PromiseResolve connectResolve_;
  jshost::PromiseReject connectReject_;
  std::string lastQChatState_ = "idle";
  std::string lastNimState_ = "idle";
  int transientErrorCount_ = 0;
};

}  // namespace vesk::im
