// The stream splitter: the input cut into reads of fuzzer-chosen sizes gives
// the same frames, packets and failure as the whole input in one read.
#include <vector>

#include <algorithm>

#include "FuzzInput.h"
#include "im/NimProtocol.h"

using namespace vesk::im;

namespace {

struct Outcome {
  std::vector<NimProtocol::Bytes> frames;
  std::vector<int> packetSerials;
  bool failed = false;
  bool operator==(const Outcome&) const = default;
};

// Splits `stream` into reads of the sizes in `cuts` (cycled, 1 to 256 bytes).
Outcome split(fuzz::Input stream, fuzz::Input cuts) {
  NimProtocol::FrameSplitter frames(1 << 16), packets(1 << 16);
  Outcome outcome;
  std::size_t at = 0, cut = 0;
  while (at < stream.size()) {
    std::size_t step = cuts.empty() ? stream.size() : std::size_t(cuts[cut++ % cuts.size()]) + 1;
    auto read = stream.subspan(at, std::min(step, stream.size() - at));
    at += read.size();
    frames.append(read);
    packets.append(read);
    while (auto frame = frames.nextFrame()) outcome.frames.emplace_back(frame->begin(), frame->end());
    while (auto packet = packets.nextPacket()) outcome.packetSerials.push_back(packet->serial);
  }
  fuzz::require(frames.failed() == packets.failed());
  outcome.failed = frames.failed();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::size_t cutCount = fuzz::takeByte(input) % 16;
  fuzz::Input cuts = input.first(std::min(cutCount, input.size()));
  fuzz::Input stream = input.subspan(cuts.size());
  fuzz::require(split(stream, cuts) == split(stream, {}));
  return 0;
}
