// readVarint at any offset and limit, against the writer.
#include "FuzzInput.h"
#include "im/NimProtocol.h"

using namespace vesk::im;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  // The offset runs from 0 to 7 and the limit from 0 to 255, so either may lie past the end of a
  // short input.
  const std::size_t offset = fuzz::takeByte(input) % 8;
  const std::size_t limit = fuzz::takeByte(input);
  for (auto read : {NimProtocol::readVarint(input, offset), NimProtocol::readVarint(input, offset, limit)}) {
    if (!read) continue;
    fuzz::require(read->value < NimProtocol::kVarintValueLimit);
    fuzz::require(read->size >= 1 && read->size <= NimProtocol::kMaxVarintBytes);
    fuzz::require(offset + read->size <= input.size());
    // Compares values and not sizes, so an encoding longer than the one the writer produces still
    // passes.
    auto again = NimProtocol::readVarint(NimProtocol::encodeVarint(read->value));
    fuzz::require(again && again->value == read->value);
  }
  return 0;
}
