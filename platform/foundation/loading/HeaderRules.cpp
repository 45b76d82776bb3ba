/*
 * Judges header fields character by character and recognises hosts that stay on this machine, with
 * no state kept between calls.
 */
#include "foundation/loading/HeaderRules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace foundation::loading {
namespace {

bool isTokenCharacter(char c) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  // The cast matters: isalnum is undefined for the negative values a plain char can hold.
  return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != std::string_view::npos;
}

}  // namespace

bool isSendableHeader(std::string_view name, std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end there.
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenCharacter) &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool isLoopbackHost(std::string_view host) {
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost" || lower.ends_with(".localhost") || lower == "::1") return true;
  in_addr address{};
  return inet_pton(AF_INET, lower.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace foundation::loading
