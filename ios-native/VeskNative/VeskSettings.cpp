/*
 * Answers named text settings from a fixed table, with an in-process map and the environment
 * layered over the defaults. Nothing is cached: value works through the layers at each call, so a
 * change made by override shows in the next one. The map is shared by all threads, and each access
 * to it must hold the one mutex. Names are checked against the table in value and override, while
 * clearOverride ignores a name that has no entry.
 */
#include "VeskSettings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace vesk::settings {
namespace {

// A static inside a function is built on first use, so settings can already be read while other
// files' globals are being initialised.
std::mutex& overridesMutex() {
  static std::mutex mutex;
  return mutex;
}

// std::less<> lets find take a string_view without building a std::string first.
std::map<std::string, std::string, std::less<>>& overrides() {
  static std::map<std::string, std::string, std::less<>> map;
  return map;
}

const Setting& find(std::string_view name) {
  for (const Setting& setting : all()) {
    if (name == setting.name) return setting;
  }
  // A string_view need not end in NUL, hence the explicit length.
  std::fprintf(stderr, "unknown setting: %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

const std::vector<Setting>& all() {
  static const std::vector<Setting> settings = {
      {"lbs_base_url", "https://lbs.netease.im", "NetEase IM location service (scheme, host and port)"},
      {"doh_resolver1_url", "https://dns.google", "first DNS-over-HTTPS resolver, asked at /resolve"},
      {"doh_resolver2_url", "https://cloudflare-dns.com", "second DNS-over-HTTPS resolver, asked at /dns-query"},
      {"nim_rsa_public_key", "", "base64 of the DER RSA-1024 SubjectPublicKeyInfo that protects the IM handshake"},
      {"partner_app_id", "com.mr3t.dadezu", "the live-idol app's 15-character application identifier"},
      {"nim_sdk_version", "92110", "IM SDK version number sent at login"},
      {"nim_protocol_version", "8.0.0", "IM protocol version text"},
      {"nim_sdk_version_text", "9.21.10", "IM SDK version text"},
      {"nim_sdk_build", "Native/9.21.10.14184", "IM SDK build text"},
      {"im_time_scale", "1", "factor applied to every IM time constant (tests shrink it)"},
      {"stream_user_agent", "RoredeFans201807/7.0.41 (iPhone; iOS 18.0; Scale/3.00)",
       "User-Agent of on-mic stream recordings and gift downloads"},
      {"thumbnail_user_agent", "RoredeFans201807/7.1.45 (iPhone; iOS 17.5; Scale/3.00)",
       "User-Agent of video thumbnail requests"},
      {"web_origin", "https://h5.rorede.com",
       "the live-idol service's mobile web origin; sent with a trailing \"/\" as Referer"},
      {"static_origin", "https://static.rorede.com",
       "the live-idol service's static-resource origin, put before relative gift archive paths"},
      {"service_domain1", "rorede.com", "first registrable domain of the live-idol service's hosts"},
      {"service_domain2", "rorede.net", "second registrable domain of the live-idol service's hosts"},
      {"ticket_site_domain", "bilibili.com", "Bilibili's main domain, allowed with its subdomains for login tickets"},
      {"ticket_game_domain", "biligame.com", "Bilibili's game domain, allowed with its subdomains"},
      {"ticket_short_link_domain", "b23.tv", "Bilibili's short-link domain, allowed without subdomains"},
      {"ticket_referer_url", "https://www.bilibili.com/", "Referer of login ticket requests: Bilibili's root URL"},
      {"tls_ca_file", "",
       "a PEM file of the authorities the app trusts for https in place of the system's; empty: the system's"},
      {"permission_prompt_answer", "grant",
       "how the app's stand-ins answer every permission prompt (camera, microphone, ...): `grant` or `deny`"},
  };
  return settings;
}

std::string environmentName(std::string_view name) {
  std::string env = "VESK_";
  // toupper is undefined for negative values, so the char goes through unsigned char.
  // "im_time_scale" becomes "VESK_IM_TIME_SCALE".
  for (char c : name) env += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return env;
}

std::string value(std::string_view name) {
  const Setting& setting = find(name);
  {
    std::lock_guard lock(overridesMutex());
    auto it = overrides().find(name);
    // The copy is made while the lock is held, as another thread may replace or erase the entry
    // right after. An empty override still counts as one.
    if (it != overrides().end()) return it->second;
  }
  // A variable that is set but empty also wins over the default.
  if (const char* env = std::getenv(environmentName(name).c_str())) return env;
  return setting.defaultValue;
}

// strtod reads the longest numeric start and gives 0 if there is none: "9.21.10" yields 9.21.
double number(std::string_view name) { return std::strtod(value(name).c_str(), nullptr); }

std::optional<bool> permissionPromptsGranted() {
  std::string answer = value("permission_prompt_answer");
  if (answer == "grant") return true;
  if (answer == "deny") return false;
  return std::nullopt;
}

void override(std::string_view name, std::string value) {
  // Called only for its check: an unknown name aborts here instead of leaving an entry that value
  // could never reach.
  find(name);
  std::lock_guard lock(overridesMutex());
  overrides()[std::string(name)] = std::move(value);
}

void clearOverride(std::string_view name) {
  std::lock_guard lock(overridesMutex());
  auto it = overrides().find(name);
  // Erased through the iterator, because erasing by a string_view key needs C++23.
  if (it != overrides().end()) overrides().erase(it);
}

}  // namespace vesk::settings
