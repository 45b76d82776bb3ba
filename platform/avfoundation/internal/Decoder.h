// Decoding one stream of a media input.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>

#include "avfoundation/internal/MediaInput.h"
#include "foundation/Result.h"

namespace avfoundation::internal {

class Decoder {
 public:
  static foundation::Result<std::unique_ptr<Decoder>> open(const AVStream* stream);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  AVCodecContext* context() const { return context_; }
  // The next frame of the stream, reading the input's packets as needed;
  // 0, AVERROR_EOF once drained, or the failure.
  int nextFrame(MediaInput& input, int streamIndex, AVFrame* frame);
  // Forgets what was buffered, after a seek.
  void reset();

 private:
  Decoder() = default;
  AVCodecContext* context_ = nullptr;
  PacketPtr packet_{av_packet_alloc()};
  bool draining_ = false;
};

// A frame's presentation time in seconds, or NaN when it has none.
double frameSeconds(const AVFrame* frame, AVRational timeBase);

}  // namespace avfoundation::internal
