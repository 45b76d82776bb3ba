// The text decoders: IPv4 literal and bogon tests, trimming, query encoding,
// DNS-over-HTTPS answers and the SubjectPublicKeyInfo strip.
#include <string>

#include "FuzzInput.h"
#include "im/NimProtocol.h"

using namespace vesk::im;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::string text(input.begin(), input.end());

  if (NimProtocol::isSyntheticOrBogonIpv4(text)) fuzz::require(NimProtocol::isIpv4Literal(text));
  const std::string trimmed = NimProtocol::trimWhitespaceAndNewlines(text);
  fuzz::require(trimmed.size() <= text.size() && NimProtocol::trimWhitespaceAndNewlines(trimmed) == trimmed);
  fuzz::require(NimProtocol::isIpv4Literal(trimmed) == NimProtocol::isIpv4Literal(text));

  for (char c : NimProtocol::percentEncodeQueryValue(text)) {
    // The cast matters where char is signed: byte 0xC3 would be -61 and pass the < 0x80 test.
    fuzz::require(c != '&' && c != '=' && c != '#' && c != '+' && c != ' ' && static_cast<unsigned char>(c) < 0x80);
  }
  if (auto address = NimProtocol::dohAnswerAddress(input)) {
    fuzz::require(NimProtocol::isIpv4Literal(*address) && !NimProtocol::isSyntheticOrBogonIpv4(*address));
  }
  // A header must really have been removed, so the rest is strictly shorter than the input and
  // still not empty.
  if (auto inner = NimProtocol::stripSpkiHeader(input)) fuzz::require(!inner->empty() && inner->size() < size);
  return 0;
}
