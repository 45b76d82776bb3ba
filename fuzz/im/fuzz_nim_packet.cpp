// decodePacket (ordinary and embedded) and unwrapping.
#include <algorithm>

#include "FuzzInput.h"
#include "im/NimProtocol.h"

using namespace vesk::im;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  // takeByte shortens `input`, so the size checks below measure against the bytes after this flag.
  const bool embedded = fuzz::takeByte(input) & 1;
  auto packet = NimProtocol::decodePacket(input, embedded);
  if (!packet) return 0;
  fuzz::require(packet->frameSize <= input.size());
  fuzz::require(packet->serial >= 0 && packet->serial <= 0xFFFF);
  // The larger of the two bounds applies, because a body may be a plain slice of the input or the
  // longer result of inflating one.
  fuzz::require(packet->body.size() <= std::max(input.size(), NimProtocol::kMaxInflatedBytes));
  if (auto inner = NimProtocol::unwrapPacket(*packet)) {
    fuzz::require(inner->body.size() <= NimProtocol::kMaxInflatedBytes || inner->body.size() <= input.size());
  }
  return 0;
}
