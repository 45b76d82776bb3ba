// The local development service, for running the app against, all on
// 127.0.0.1: the IM location service and link servers of the IM test
// service, and an HTTP side and an HTTPS side on which modules serve their
// demo content. It has its own RSA key pair, and a development authority
// made at start (httptest::TestAuthority) that issues the HTTPS side's
// certificate. The app gets the public key and the location service's
// address through its settings; the bundle gets the HTTP(S) sides'
// addresses through its initial properties.
//
// Each side of the service (the chatroom link, the QChat links, a module's
// demo content, ...) lives in a source file of its own and registers itself:
//
//   static const vesk::devservice::SideRegistration kChatroom{"chatroom",
//       [](vesk::devservice::DevContext& context) { return std::make_unique<ChatroomSide>(context); }};
//
// A side serves content by setting replies for its own paths on `http` or
// `https`; one that needs the app to trust the HTTPS side hands it the
// authority's certificate through its settings.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/HttpTestServer.h"

namespace vesk::devservice {

// What every side shares.
struct DevContext {
  // The HTTP side: the location service and every side's content, each
  // under paths of its own.
  httptest::HttpServer& http;
  // The HTTPS side, for localhost and 127.0.0.1.
  httptest::HttpServer& https;
  // Prints a line for the person running the service. Never pass it a
  // token, an app key or any other secret.
  std::function<void(const std::string& line)> log;
  // Where the settings file lies: files the app reads go beside it.
  std::filesystem::path filesFolder;
};

class DevSide {
 public:
  virtual ~DevSide() = default;
  // Settings the app needs for this side beyond the shared ones, as
  // (environment variable, value) pairs.
  virtual std::vector<std::pair<std::string, std::string>> settings() const { return {}; }
  // Members of the bundle's `devService` property beyond `httpUrl`.
  virtual std::vector<std::pair<std::string, std::string>> initialProps() const { return {}; }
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
