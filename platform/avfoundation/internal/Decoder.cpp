/*
 * Turns the packets of one stream into decoded frames with libavcodec. open builds a ready codec
 * context from the stream's parameters, then nextFrame alternates between taking finished frames
 * out and feeding packets in. draining_ remembers that the end of input was signalled, so reset
 * must follow a seek before more packets can go in.
 */
#include "avfoundation/internal/Decoder.h"

#include <cmath>

namespace avfoundation::internal {

foundation::Result<std::unique_ptr<Decoder>> Decoder::open(const AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec)
    return avFoundationError(-11800, std::string("no decoder for ") + avcodec_get_name(stream->codecpar->codec_id));
  std::unique_ptr<Decoder> decoder(new Decoder());
  decoder->context_ = avcodec_alloc_context3(codec);
  if (!decoder->context_) return avFoundationError(-11800, "out of memory");
  int code = avcodec_parameters_to_context(decoder->context_, stream->codecpar);
  if (code >= 0) {
    decoder->context_->pkt_timebase = stream->time_base;
    decoder->context_->thread_count = 2;
    code = avcodec_open2(decoder->context_, codec, nullptr);
  }
  if (code < 0) return avFoundationError(-11800, describeAVError(code));
  return decoder;
}

Decoder::~Decoder() { avcodec_free_context(&context_); }

int Decoder::nextFrame(MediaInput& input, int streamIndex, AVFrame* frame) {
  for (;;) {
    int code = avcodec_receive_frame(context_, frame);
    // EAGAIN alone means the codec wants more input; a frame, the end or a failure goes straight
    // to the caller.
    if (code != AVERROR(EAGAIN)) return code;
    if (draining_) return AVERROR_EOF;
    code = input.readPacket(packet_.get());
    if (code == AVERROR_EOF) {
      draining_ = true;
      // The null packet starts draining, so frames held back for reordering still come out.
      avcodec_send_packet(context_, nullptr);
      continue;
    }
    if (code < 0) return code;
    if (packet_->stream_index == streamIndex) {
      code = avcodec_send_packet(context_, packet_.get());
      // A corrupt packet is dropped and decoding goes on with the next one.
      if (code < 0 && code != AVERROR_INVALIDDATA) {
        av_packet_unref(packet_.get());
        return code;
      }
    }
    av_packet_unref(packet_.get());
  }
}

void Decoder::reset() {
  avcodec_flush_buffers(context_);
  draining_ = false;
}

double frameSeconds(const AVFrame* frame, AVRational timeBase) {
  std::int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  // With a time base of 1/90000, a timestamp of 180000 gives 2.0 seconds.
  return pts == AV_NOPTS_VALUE ? NAN : pts * av_q2d(timeBase);
}

}  // namespace avfoundation::internal
