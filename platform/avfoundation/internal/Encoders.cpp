/*
 * Re-encodes decoded frames to H.264 or AAC and hands the packets to a caller's sink. Each encoder
 * cuts its input to the range in push, converts it to the codec's format and passes it to the
 * shared encode loop, which empties the codec after each frame. Video keeps the source timing
 * rounded to frame ticks, while audio goes through a FIFO and is timed by counting samples. flush
 * must come last, since it puts the codec into its end state.
 */
#include "avfoundation/internal/Encoders.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>

#include "avfoundation/internal/Decoder.h"
#include "avfoundation/internal/MediaInput.h"

namespace avfoundation::internal {
namespace {

foundation::Error encoderError(int code) { return avFoundationError(-11800, describeAVError(code)); }

class VideoEncoder final : public Encoder {
 public:
  ~VideoEncoder() override { sws_freeContext(scaler_); }

  static foundation::Result<std::unique_ptr<Encoder>> make(const AVCodecContext* decoder, AVRational frameRate,
                                                           bool globalHeader) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return avFoundationError(-11800, "no H.264 encoder");
    std::unique_ptr<VideoEncoder> encoder(new VideoEncoder());
    AVCodecContext* c = encoder->context_ = avcodec_alloc_context3(codec);
    if (!c) return avFoundationError(-11800, "out of memory");
    c->width = decoder->width;
    c->height = decoder->height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->sample_aspect_ratio = decoder->sample_aspect_ratio;
    // An unknown or invalid rate falls back to 25 fps, because the time base below is its inverse
    // and needs a positive value.
    if (frameRate.num <= 0 || frameRate.den <= 0) frameRate = {25, 1};
    // One tick is one frame: at 25 fps the time base is 1/25, so timestamps count frames.
    c->time_base = av_inv_q(frameRate);
    c->framerate = frameRate;
    // Puts the parameter sets into extradata, for containers that keep them in their header
    // instead of in the packets.
    if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "preset", "fast", 0);
    av_opt_set(c->priv_data, "crf", "18", 0);
    int code = avcodec_open2(c, codec, nullptr);
    if (code < 0) return encoderError(code);
    // This one picture is reused by each push as the target of the scaler.
    encoder->frame_.reset(av_frame_alloc());
    encoder->frame_->format = c->pix_fmt;
    encoder->frame_->width = c->width;
    encoder->frame_->height = c->height;
    if ((code = av_frame_get_buffer(encoder->frame_.get(), 0)) < 0) return encoderError(code);
    return std::unique_ptr<Encoder>(std::move(encoder));
  }

  int push(const AVFrame* frame, double relative, double length, const PacketSink& sink) override {
    // The small tolerance absorbs rounding in the caller's subtraction: with a length of 2, a
    // frame at -0.0000005 is kept and one at 1.9999995 is dropped.
    if (relative < -1e-6 || relative >= length - 1e-6) return 0;  // outside the range
    // The cached scaler is rebuilt only when the size or pixel format changes, so a change in
    // mid-stream still yields pictures of the encoder's fixed size.
    scaler_ = sws_getCachedContext(scaler_, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                   context_->width, context_->height, context_->pix_fmt, SWS_BICUBIC, nullptr, nullptr,
                                   nullptr);
    if (!scaler_) return AVERROR(EINVAL);
    // The encoder may still hold a reference to the last picture's buffer; without this, scaling
    // would overwrite a picture that waits to be encoded.
    int code = av_frame_make_writable(frame_.get());
    if (code < 0) return code;
    sws_scale(scaler_, frame->data, frame->linesize, 0, frame->height, frame_->data, frame_->linesize);
    std::int64_t pts = std::llround(std::max(0.0, relative) / av_q2d(context_->time_base));
    // The encoder needs rising timestamps, but close frames can round to the same tick: at 25 fps,
    // 0.080 and 0.085 both give 2, so the second becomes 3.
    if (pts <= lastPts_) pts = lastPts_ + 1;
    lastPts_ = pts;
    frame_->pts = pts;
    return encode(frame_.get(), sink);
  }

 private:
  SwsContext* scaler_ = nullptr;
  struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
  };
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::int64_t lastPts_ = -1;
};

class AudioEncoder final : public Encoder {
 public:
  ~AudioEncoder() override {
    swr_free(&resampler_);
    if (fifo_) av_audio_fifo_free(fifo_);
    av_frame_free(&frame_);
    av_frame_free(&converted_);
  }

  static foundation::Result<std::unique_ptr<Encoder>> make(const AVCodecContext* decoder, bool globalHeader) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return avFoundationError(-11800, "no AAC encoder");
    std::unique_ptr<AudioEncoder> encoder(new AudioEncoder());
    AVCodecContext* c = encoder->context_ = avcodec_alloc_context3(codec);
    if (!c) return avFoundationError(-11800, "out of memory");
    c->sample_rate = supportedRate(codec, decoder->sample_rate);
    // More than two channels are mixed down to stereo and a count of 0 is taken as mono, so 6
    // gives 2 and 0 gives 1.
    av_channel_layout_default(&c->ch_layout, std::clamp(decoder->ch_layout.nb_channels, 1, 2));
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->bit_rate = 128000;
    // One tick is one sample, which lets drain use its running sample count as the timestamp.
    c->time_base = {1, c->sample_rate};
    if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int code = avcodec_open2(c, codec, nullptr);
    if (code < 0) return encoderError(code);
    AVChannelLayout input{};  // zeroed: av_channel_layout_copy frees what the target held
    // A layout that gives only a channel count, or nothing, is replaced by the default for that
    // count, so the resampler knows which channels it mixes.
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || decoder->ch_layout.nb_channels == 0)
      av_channel_layout_default(&input, std::max(decoder->ch_layout.nb_channels, 1));
    else
      av_channel_layout_copy(&input, &decoder->ch_layout);
    code = swr_alloc_set_opts2(&encoder->resampler_, &c->ch_layout, c->sample_fmt, c->sample_rate, &input,
                               decoder->sample_fmt, decoder->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&input);
    if (code < 0 || (code = swr_init(encoder->resampler_)) < 0) return encoderError(code);
    // 4096 samples is only the starting size, as the FIFO grows when a write needs more room.
    encoder->fifo_ = av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, 4096);
    encoder->frame_ = av_frame_alloc();
    encoder->converted_ = av_frame_alloc();
    if (!encoder->fifo_ || !encoder->frame_ || !encoder->converted_) return avFoundationError(-11800, "out of memory");
    return std::unique_ptr<Encoder>(std::move(encoder));
  }

  int push(const AVFrame* frame, double relative, double length, const PacketSink& sink) override {
    // An upper bound that also covers samples the resampler kept from earlier calls, so the
    // conversion below has room for them.
    int capacity = swr_get_out_samples(resampler_, frame->nb_samples);
    int code = prepare(converted_, capacity);
    if (code < 0) return code;
    int count = swr_convert(resampler_, converted_->data, capacity,
                            const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    if (count < 0) return count;
    // Sample-exact cut at both ends of the range.
    double rate = context_->sample_rate;
    // Samples before the range are skipped: at 48000 Hz, a frame starting at -0.01 loses its first
    // 480 samples. A frame wholly before the range has skip equal to count and writes nothing.
    int skip = std::clamp(static_cast<int>(std::llround(-relative * rate)), 0, count);
    // Samples past the range are cut the same way: with a length of 2 and a start of 1.99, 480
    // samples remain at 48000 Hz. An infinite length is handled apart because it cannot be rounded
    // to an integer.
    int end =
        std::isinf(length) ? count : std::clamp(static_cast<int>(std::llround((length - relative) * rate)), 0, count);
    if (end > skip) {
      void* planes[AV_NUM_DATA_POINTERS] = {};
      int bytes = av_get_bytes_per_sample(context_->sample_fmt);
      // The format is planar, so each channel has its own buffer and needs the same byte offset.
      for (int ch = 0; ch < context_->ch_layout.nb_channels; ++ch) planes[ch] = converted_->data[ch] + skip * bytes;
      if ((code = av_audio_fifo_write(fifo_, planes, end - skip)) < 0) return code;
    }
    return drain(sink, false);
  }

  // The leftover samples must be sent first, because the base flush ends the codec's input.
  int flush(const PacketSink& sink) override {
    int code = drain(sink, true);
    return code < 0 ? code : Encoder::flush(sink);
  }

 private:
  static int supportedRate(const AVCodec* codec, int wanted) {
    // The list ends with a zero and may be null; a rate it lacks, or a null list, gives 44100 and
    // leaves the conversion to the resampler.
    for (const int* rate = codec->supported_samplerates; rate && *rate; ++rate)
      if (*rate == wanted) return wanted;
    return 44100;
  }

  // Gives the frame a new buffer each time, since the encoder may still refer to the old one. At
  // least one sample is requested because a buffer of none cannot be allocated.
  int prepare(AVFrame* target, int samples) {
    av_frame_unref(target);
    target->format = context_->sample_fmt;
    target->nb_samples = std::max(samples, 1);
    av_channel_layout_copy(&target->ch_layout, &context_->ch_layout);
    target->sample_rate = context_->sample_rate;
    return av_frame_get_buffer(target, 0);
  }

  // Sends whole codec frames and keeps the rest for the next push. With 2500 samples and a frame
  // size of 1024, two frames go out and 452 samples stay; when last is set they follow as a short
  // final frame.
  int drain(const PacketSink& sink, bool last) {
    int frameSize = context_->frame_size > 0 ? context_->frame_size : 1024;
    while (av_audio_fifo_size(fifo_) >= frameSize || (last && av_audio_fifo_size(fifo_) > 0)) {
      int samples = std::min(frameSize, av_audio_fifo_size(fifo_));
      int code = prepare(frame_, samples);
      if (code < 0) return code;
      av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame_->data), samples);
      frame_->nb_samples = samples;
      // Timestamps come from the samples already sent, not from the source, so the output starts
      // at 0 and has no gaps or overlaps.
      frame_->pts = written_;
      written_ += samples;
      if ((code = encode(frame_, sink)) < 0) return code;
    }
    return 0;
  }

  SwrContext* resampler_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* converted_ = nullptr;
  std::int64_t written_ = 0;
};

}  // namespace

Encoder::~Encoder() { avcodec_free_context(&context_); }

// Sends one frame, or null to begin draining, then takes out each packet that is ready. Running
// out of packets counts as success, while a negative answer from the sink stops the loop and is
// returned.
int Encoder::encode(const AVFrame* frame, const PacketSink& sink) {
  int code = avcodec_send_frame(context_, frame);
  if (code < 0) return code;
  PacketPtr packet(av_packet_alloc());
  for (;;) {
    code = avcodec_receive_packet(context_, packet.get());
    if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return 0;
    if (code < 0) return code;
    code = sink(packet.get());
    av_packet_unref(packet.get());
    if (code < 0) return code;
  }
}

int Encoder::flush(const PacketSink& sink) { return encode(nullptr, sink); }

foundation::Result<std::unique_ptr<Encoder>> makeVideoEncoder(const AVCodecContext* decoder, AVRational frameRate,
                                                              bool globalHeader) {
  return VideoEncoder::make(decoder, frameRate, globalHeader);
}

foundation::Result<std::unique_ptr<Encoder>> makeAudioEncoder(const AVCodecContext* decoder, bool globalHeader) {
  return AudioEncoder::make(decoder, globalHeader);
}

}  // namespace avfoundation::internal
