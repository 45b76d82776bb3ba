// The local development IM service: the IM test service's location service
// and link servers on 127.0.0.1, for running the app against. It has its own
// RSA key pair; the app gets the public key and the location service's
// address through its settings.
//
// Each side of the service (the chatroom link, the QChat links, ...) lives in
// a source file of its own and registers itself:
//
//   static const vesk::devservice::SideRegistration kChatroom{"chatroom",
//       [](vesk::devservice::DevContext& context) { return std::make_unique<ChatroomSide>(context); }};
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imservice/ImTestHttpServer.h"

namespace vesk::devservice {

// What every side shares.
struct DevContext {
  // The location service (and any other HTTP endpoint of the service).
  imtest::HttpServer& http;
  // Prints a line for the person running the service. Never pass it a
  // token, an app key or any other secret.
  std::function<void(const std::string& line)> log;
};

class DevSide {
 public:
  virtual ~DevSide() = default;
  // Settings the app needs for this side beyond the shared ones, as
  // (environment variable, value) pairs.
  virtual std::vector<std::pair<std::string, std::string>> settings() const { return {}; }
};

using SideFactory = std::function<std::unique_ptr<DevSide>(DevContext& context)>;

struct RegisteredSide {
  std::string name;
  SideFactory make;
};

// Every side registered so far, in registration order.
std::vector<RegisteredSide>& registeredSides();

struct SideRegistration {
  SideRegistration(std::string name, SideFactory make) {
    registeredSides().push_back({std::move(name), std::move(make)});
  }
};

}  // namespace vesk::devservice
