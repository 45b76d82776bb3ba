// Property maps (at the start and at an offset) and property lists; what is
// read writes back to the same map.
#include "FuzzInput.h"
#include "im/NimProtocol.h"

using namespace vesk::im;

namespace {

// What encodeProperties of `map` reads back as (empty texts are not sent).
void requireRoundTrip(const NimProtocol::PropertyMap& map) {
  NimProtocol::PropertyInput input;
  NimProtocol::PropertyMap sent;
  for (const auto& [tag, text] : map) {
    input[tag] = text;
    if (!text.empty()) sent[tag] = text;
  }
  fuzz::require(NimProtocol::decodeProperties(NimProtocol::encodeProperties(input)) == sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::size_t offset = fuzz::takeByte(input) % 16;
  auto map = NimProtocol::decodeProperties(input);
  fuzz::require(map.size() <= NimProtocol::kMaxPropertyCount);
  if (map.size() <= 64) requireRoundTrip(map);
  if (auto at = NimProtocol::decodePropertyMapAt(input, offset)) {
    fuzz::require(at->nextOffset > offset && at->nextOffset <= input.size());
    fuzz::require(at->map.size() <= NimProtocol::kMaxListedMapCount);
  }
  auto list = NimProtocol::decodePropertyList(input);
  fuzz::require(list.size() <= NimProtocol::kMaxListedMapCount);
  return 0;
}
