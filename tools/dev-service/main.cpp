// vesk-dev-service [--settings-file PATH]
//
// Starts every registered side of the development service on 127.0.0.1,
// then writes the settings the app needs as KEY=VALUE lines (to PATH, which
// appears whole once everything listens; else to standard output) and, with
// PATH, the bundle's initial properties as JSON to "initial-props.json"
// beside it, and serves until SIGINT or SIGTERM. What happens is told on
// standard error.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "DevService.h"
#include "VeskSettings.h"
#include "imservice/ImTestKey.h"

namespace vesk::devservice {

std::vector<RegisteredSide>& registeredSides() {
  static std::vector<RegisteredSide> sides;
  return sides;
}

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kInitialPropsFile = "initial-props.json";

// Written aside and renamed, so a reader never sees half of it.
void writeWhole(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path partial = path.string() + ".partial";
  std::ofstream(partial) << text;
  if (std::rename(partial.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path.string());
}

void writeSettings(const Settings& values, const std::optional<std::string>& path) {
  std::string text;
  for (const auto& [name, value] : values) text += name + "=" + value + "\n";
  if (!path) {
    std::cout << text << std::flush;
    return;
  }
  writeWhole(*path, text);
}

// What the bundle is told: it reads no settings, so the addresses reach it
// as the host's initial properties.
std::string initialProps(const DevContext& context, const std::vector<std::unique_ptr<DevSide>>& sides) {
  nlohmann::json service = {{"httpUrl", context.http.baseUrl()}, {"httpsUrl", context.https.baseUrl()}};
  for (const auto& side : sides) {
    for (const auto& [name, value] : side->initialProps()) service[name] = value;
  }
  return nlohmann::json{{"devService", service}}.dump();
}

// Beside the settings file, or the working folder when they are printed.
std::filesystem::path filesFolderFor(const std::optional<std::string>& settingsFile) {
  if (!settingsFile) return std::filesystem::current_path();
  return std::filesystem::absolute(*settingsFile).parent_path();
}

int serve(const std::optional<std::string>& settingsFile) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so that only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::mutex logMutex;
  auto log = [&](const std::string& line) {
    std::lock_guard lock(logMutex);
    std::cerr << "dev-service: " << line << std::endl;
  };

  httptest::HttpServer http;
  // Its certificate comes from the development authority made at start.
  httptest::HttpServer https({.tls = true});
  DevContext context{http, https, log, filesFolderFor(settingsFile)};
  Settings values = {
      {settings::environmentName("lbs_base_url"), http.baseUrl()},
      {settings::environmentName("nim_rsa_public_key"), imtest::TestKey::shared().publicKeyBase64()},
  };
  std::vector<std::unique_ptr<DevSide>> sides;
  for (const RegisteredSide& registered : registeredSides()) {
    sides.push_back(registered.make(context));
    for (auto& value : sides.back()->settings()) values.push_back(std::move(value));
    log(registered.name + " side ready");
  }
  // The settings file comes last: who waits for it finds the rest in place.
  if (settingsFile)
    writeWhole(std::filesystem::path(*settingsFile).parent_path() / kInitialPropsFile, initialProps(context, sides));
  writeSettings(values, settingsFile);
  log("HTTP side and location service at " + http.baseUrl() + ", HTTPS side at " + https.baseUrl() +
      "; stop with Ctrl-C");

  int received = 0;
  sigwait(&stopSignals, &received);
  log("stopping");
  sides.clear();
  return 0;
}

}  // namespace
}  // namespace vesk::devservice

int main(int argc, char* argv[]) {
  std::optional<std::string> settingsFile;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--settings-file" && i + 1 < argc) {
      settingsFile = argv[++i];
    } else {
      std::cerr << "usage: " << argv[0] << " [--settings-file PATH]\n";
      return 2;
    }
  }
  try {
    return vesk::devservice::serve(settingsFile);
  } catch (const std::exception& failure) {
    std::cerr << "dev-service: " << failure.what() << std::endl;
    return 1;
  }
}
