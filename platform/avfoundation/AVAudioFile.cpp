/*
 * Decodes a local file's audio and resamples it to interleaved 16-bit PCM. open builds the chain
 * of input, decoder and resampler, and read pulls frames through it until enough samples are
 * pending. Decoded frames need not match the size asked for, so the surplus stays in the reader
 * for the next call. Reads advance one shared position without a lock and must not overlap.
 */
#include "avfoundation/AVAudioFile.h"

extern "C" {
#include <libswresample/swresample.h>
}

#include <algorithm>

#include "avfoundation/internal/Decoder.h"
#include "avfoundation/internal/MediaInput.h"

namespace avfoundation {
namespace internal {

// Members are destroyed in reverse order, so the decoder goes before the input. The resampler is a
// raw pointer and needs the destructor, which also copes with a null one after a failed open.
struct AudioReader {
  std::unique_ptr<MediaInput> input;
  std::unique_ptr<Decoder> decoder;
  SwrContext* resampler = nullptr;
  int stream = -1;
  bool ended = false;
  std::vector<std::int16_t> pending;

  ~AudioReader() { swr_free(&resampler); }
};

}  // namespace internal

foundation::Result<std::unique_ptr<AVAudioFile>> AVAudioFile::open(const foundation::URL& url, int sampleRate,
                                                                   int channelCount) {
  if (!url.isFileURL()) return internal::avFoundationError(-11800, "only local files can be read");
  if (sampleRate <= 0 || channelCount <= 0 || channelCount > 8)
    return internal::avFoundationError(-11800, "unsupported PCM format");
  auto reader = std::make_unique<internal::AudioReader>();
  auto input = internal::MediaInput::open(url.absoluteString(), {});
  if (!input) return input.error();
  reader->input = std::move(input.value());
  AVFormatContext* context = reader->input->context();
  reader->stream = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (reader->stream < 0) return internal::avFoundationError(-11800, "the file has no audio track");
  // The demuxer drops packets of the other streams, so a video track costs no decoding work here.
  for (unsigned i = 0; i < context->nb_streams; ++i)
    context->streams[i]->discard = static_cast<int>(i) == reader->stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  auto decoder = internal::Decoder::open(context->streams[reader->stream]);
  if (!decoder) return decoder.error();
  reader->decoder = std::move(decoder.value());
  const AVCodecContext* codec = reader->decoder->context();
  AVChannelLayout in{}, out{};  // zeroed: av_channel_layout_copy frees what the target held
  // Some streams give only a channel count, or none. The resampler needs a real layout, so the
  // default for that count is used, with mono for zero.
  if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || codec->ch_layout.nb_channels == 0)
    av_channel_layout_default(&in, std::max(codec->ch_layout.nb_channels, 1));
  else
    av_channel_layout_copy(&in, &codec->ch_layout);
  av_channel_layout_default(&out, channelCount);
  int code = swr_alloc_set_opts2(&reader->resampler, &out, AV_SAMPLE_FMT_S16, sampleRate, &in, codec->sample_fmt,
                                 codec->sample_rate, 0, nullptr);
  // The resampler has its own copies of both layouts by now, so these are freed whether or not the
  // setup succeeded.
  av_channel_layout_uninit(&in);
  av_channel_layout_uninit(&out);
  if (code < 0 || (code = swr_init(reader->resampler)) < 0)
    return internal::avFoundationError(-11800, internal::describeAVError(code));
  std::unique_ptr<AVAudioFile> file(new AVAudioFile(sampleRate, channelCount));
  file->reader_ = std::move(reader);
  return file;
}

AVAudioFile::AVAudioFile(int sampleRate, int channelCount) : sampleRate_(sampleRate), channelCount_(channelCount) {}

AVAudioFile::~AVAudioFile() = default;

foundation::Result<std::vector<std::int16_t>> AVAudioFile::read(std::size_t maxFrames) {
  auto& r = *reader_;
  // Counts samples, not frames: 1024 stereo frames want 2048. A maxFrames of 0 gives an empty
  // result that looks like the end of the file.
  std::size_t wanted = maxFrames * static_cast<std::size_t>(channelCount_);
  internal::FramePtr frame(av_frame_alloc());
  while (r.pending.size() < wanted && !r.ended) {
    int code = r.decoder->nextFrame(*r.input, r.stream, frame.get());
    const std::uint8_t** source = nullptr;
    int samples = 0;
    if (code == AVERROR_EOF) {
      r.ended = true;  // drain what the resampler holds
    } else if (code < 0) {
      return internal::avFoundationError(-11800, r.input->failureCause(code));
    } else {
      source = const_cast<const std::uint8_t**>(frame->extended_data);
      samples = frame->nb_samples;
    }
    // This is an upper bound, so pending grows by it first and is then cut to what was converted.
    // With room for 1100 stereo frames and 1024 converted, it grows by 2200 samples and ends up
    // 2048 longer.
    int capacity = swr_get_out_samples(r.resampler, samples);
    if (capacity <= 0) continue;
    std::size_t old = r.pending.size();
    r.pending.resize(old + static_cast<std::size_t>(capacity) * channelCount_);
    auto* target = reinterpret_cast<std::uint8_t*>(r.pending.data() + old);
    int converted = swr_convert(r.resampler, &target, capacity, source, samples);
    if (converted < 0) return internal::avFoundationError(-11800, internal::describeAVError(converted));
    r.pending.resize(old + static_cast<std::size_t>(converted) * channelCount_);
    av_frame_unref(frame.get());
  }
  // With 3000 samples pending and 2048 wanted, 952 stay for the next call; at the end of the file
  // the block may be shorter than asked.
  std::size_t count = std::min(wanted, r.pending.size());
  std::vector<std::int16_t> out(r.pending.begin(), r.pending.begin() + static_cast<std::ptrdiff_t>(count));
  r.pending.erase(r.pending.begin(), r.pending.begin() + static_cast<std::ptrdiff_t>(count));
  return out;
}

}  // namespace avfoundation
