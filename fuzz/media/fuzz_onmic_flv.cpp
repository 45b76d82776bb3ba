// The on-mic FLV demultiplexer: random bytes in random chunks. It must not
// crash, its buffer stays bounded, and it never writes more than it was fed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/OnMicFlvDemuxer.h"

using vesk::media::OnMicFlvDemuxer;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The most a buffer holds before it is consumed: the largest tag with its
// header and PreviousTagSize, or the largest file header.
constexpr std::size_t kBufferBound = std::max(OnMicFlvDemuxer::kMaxTagSize + 15, OnMicFlvDemuxer::kMaxHeaderLength + 4);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk sizes; the rest is the stream.
  const std::size_t seed = data[0];
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  OnMicFlvDemuxer demuxer;
  demuxer.startRecording();
  OnMicFlvDemuxer::Bytes out;
  std::size_t fed = 0, at = 0, round = 0;
  while (at < stream.size()) {
    const std::size_t chunk = std::min(stream.size() - at, (seed * 31 + round++ * 17) % 257 + 1);
    demuxer.feed(stream.subspan(at, chunk), out);
    at += chunk;
    fed += chunk;
    require(demuxer.bufferedBytes() <= kBufferBound);
    require(out.size() <= fed);
    if (round % 97 == 0) demuxer.startStream();
  }
  return 0;
}
