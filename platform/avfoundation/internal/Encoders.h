// Re-encoding for the exports: H.264 (libx264) for video and AAC for audio,
// cut to the export's range exactly.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <functional>
#include <memory>

#include "foundation/Result.h"

namespace avfoundation::internal {

// Takes each encoded packet, in the encoder's time base.
using PacketSink = std::function<int(AVPacket*)>;

class Encoder {
 public:
  virtual ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  AVCodecContext* context() const { return context_; }
  // A decoded frame starting `relative` seconds into the range, which lasts
  // `length` seconds (may be infinite).
  virtual int push(const AVFrame* frame, double relative, double length, const PacketSink& sink) = 0;
  virtual int flush(const PacketSink& sink);

 protected:
  Encoder() = default;
  int encode(const AVFrame* frame, const PacketSink& sink);
  AVCodecContext* context_ = nullptr;
};

foundation::Result<std::unique_ptr<Encoder>> makeVideoEncoder(const AVCodecContext* decoder, AVRational frameRate,
                                                              bool globalHeader);
foundation::Result<std::unique_ptr<Encoder>> makeAudioEncoder(const AVCodecContext* decoder, bool globalHeader);

}  // namespace avfoundation::internal
