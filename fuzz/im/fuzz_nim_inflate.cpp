// inflateZlib on raw input, and on the input compressed then cut.
#include <zlib.h>

#include <algorithm>

#include "FuzzInput.h"
#include "im/NimProtocol.h"

using namespace vesk::im;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  if (auto out = NimProtocol::inflateZlib(input)) fuzz::require(out->size() <= NimProtocol::kMaxInflatedBytes);

  // A real stream of the input must inflate back to it; any cut of it must not crash.
  uLongf zippedSize = compressBound(static_cast<uLong>(input.size()));
  NimProtocol::Bytes zipped(zippedSize);
  if (compress(zipped.data(), &zippedSize, input.data(), static_cast<uLong>(input.size())) != Z_OK) return 0;
  zipped.resize(zippedSize);
  auto back = NimProtocol::inflateZlib(zipped);
  fuzz::require(back && std::equal(back->begin(), back->end(), input.begin(), input.end()));
  NimProtocol::inflateZlib(NimProtocol::ByteView(zipped).first(zipped.size() / 2));
  return 0;
}
