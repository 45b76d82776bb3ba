/*
 * Exports the best video and audio streams of an asset, cut to a time range, into an MP4 or M4A
 * file. run opens the input, settles the range, chooses for each track between copying and
 * re-encoding, and writes the header before transfer sends packets through the tracks. finish then
 * writes the trailer. Times are compared in seconds relative to the range's start, which is zero_
 * plus start_ on the input's own clock. Cancelling is noticed between packets.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/bsf.h>
}

#include "avfoundation/internal/Decoder.h"
#include "avfoundation/internal/Encoders.h"
#include "avfoundation/internal/ExportJob.h"
#include "avfoundation/internal/OutputFile.h"
#include "avfoundation/internal/StreamInfo.h"

namespace avfoundation::internal {

// Raises the value without a lock. A failed exchange reloads current, so the loop ends once this
// value is stored or a higher one is there: with 0.5 stored, 0.4 changes nothing.
void ExportControl::advance(float value) {
  value = std::clamp(value, 0.0f, 1.0f);
  float current = progress.load();
  while (value > current && !progress.compare_exchange_weak(current, value)) {
  }
}

namespace {

// One input stream and its way into the output. A copied track may have a filter and has no
// codecs; a re-encoded one has both decoder and encoder. done means that its remaining packets lie
// past the range.
struct Track {
  int input = -1;
  bool audio = false;
  bool copy = true;
  AVRational inputTimeBase{};
  AVStream* output = nullptr;
  AVBSFContext* filter = nullptr;
  std::unique_ptr<Decoder> decoder;
  std::unique_ptr<Encoder> encoder;
  bool sawKeyframe = false;
  bool done = false;

  ~Track() { av_bsf_free(&filter); }
};

class Exporter {
 public:
  Exporter(const ExportJob& job, ExportControl& control) : job_(job), control_(control) {}
  ~Exporter() {
    // This runs before the members are destroyed, so file_ still exists while the muxer attached
    // to it is freed.
    if (muxer_) avformat_free_context(muxer_);
  }

  foundation::Result<void> run() {
    auto opened = MediaInput::open(job_.url, job_.headers, control_.cancelled);
    if (!opened) return opened.error();
    input_ = std::move(opened.value());
    if (input_->isLive()) return avFoundationError(-11800, "live streams cannot be exported");
    if (auto ranged = applyRange(); !ranged) return ranged;
    if (auto planned = planTracks(); !planned) return planned;
    if (auto created = openOutput(); !created) return created;
    if (auto written = transfer(); !written) return written;
    return finish();
  }

 private:
  foundation::Result<void> applyRange() {
    // Media need not start at 0, so a range start of 4 in a file starting at 1.5 means 5.5 on the
    // input's clock.
    zero_ = input_->startTime() / static_cast<double>(AV_TIME_BASE);
    AVFormatContext* context = input_->context();
    // NaN marks an unknown duration; the check against the end is then skipped.
    double duration = context->duration == AV_NOPTS_VALUE ? NAN : context->duration / double(AV_TIME_BASE);
    if (job_.hasRange) {
      start_ = std::max(0.0, job_.rangeStart);
      length_ = job_.rangeDuration;
    }
    // A range from the end on holds nothing: no empty file as a success.
    if (!std::isnan(duration) && start_ >= duration)
      return avFoundationError(-11800, "the time range starts at or after the end of the asset");
    // What will really be written, used for progress: a 10 second asset with a start of 8 and a
    // length of 5 gives 2.
    total_ = std::isnan(duration) ? length_ : std::min(length_, duration - start_);
    if (start_ > 0) {
      // Stream -1 makes the target count in AV_TIME_BASE units. Seeking backward lands at or
      // before the start, so decoding can begin on a keyframe; the surplus is dropped later,
      // packet by packet or frame by frame.
      int code = input_->seek(-1, std::llround((zero_ + start_) * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
      if (code < 0) return avFoundationError(-11800, input_->failureCause(code));
    }
    return {};
  }

  int bestStream(AVMediaType type) const {
    int index = av_find_best_stream(input_->context(), type, -1, -1, nullptr, 0);
    if (index < 0) return -1;
    const AVStream* stream = input_->context()->streams[index];
    // Cover art is listed as a video stream but is a single picture, so it does not count as
    // video.
    return (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) ? -1 : index;
  }

  foundation::Result<void> planTracks() {
    int video = job_.preset == Preset::appleM4A ? -1 : bestStream(AVMEDIA_TYPE_VIDEO);
    int audio = bestStream(AVMEDIA_TYPE_AUDIO);
    bool allFit = true;
    // Video comes first, so it also becomes the first stream of the output.
    for (int index : {video, audio}) {
      if (index < 0) continue;
      auto track = std::make_unique<Track>();
      track->input = index;
      track->audio = index == audio;
      track->inputTimeBase = input_->context()->streams[index]->time_base;
      allFit = allFit && fitsMPEG4(input_->context()->streams[index]->codecpar->codec_id);
      tracks_.push_back(std::move(track));
    }
    if (tracks_.empty()) return avFoundationError(-11800, "the asset has nothing this preset writes");
    if (job_.preset == Preset::passthrough && !allFit)
      return avFoundationError(-11800, "a codec of the asset cannot be passed through into MPEG-4");
    for (auto& track : tracks_) {
      AVCodecID codec = input_->context()->streams[track->input]->codecpar->codec_id;
      // Outside M4A the tracks are copied together or re-encoded together: one codec that does not
      // fit makes both re-encode. M4A has a single audio track, copied only when it is AAC
      // already.
      track->copy = job_.preset == Preset::appleM4A ? codec == AV_CODEC_ID_AAC : allFit;
    }
    // Everything is discarded first and the chosen streams are enabled again, so the demuxer can
    // skip the rest.
    for (unsigned i = 0; i < input_->context()->nb_streams; ++i) input_->context()->streams[i]->discard = AVDISCARD_ALL;
    for (auto& track : tracks_) input_->context()->streams[track->input]->discard = AVDISCARD_DEFAULT;
    return {};
  }

  foundation::Result<void> openOutput() {
    auto file = OutputFile::create(job_.outputPath, control_);
    if (!file) return file.error();
    file_ = std::move(file.value());
    int code =
        avformat_alloc_output_context2(&muxer_, nullptr, job_.appleM4A ? "ipod" : "mp4", job_.outputPath.c_str());
    if (code < 0) return avFoundationError(-11800, describeAVError(code));
    // The file must be attached before the header is written, as that is the first output.
    file_->attach(muxer_);
    for (auto& track : tracks_)
      if (auto added = addOutputStream(*track); !added) return added;
    AVDictionary* options = nullptr;
    if (job_.faststart) av_dict_set(&options, "movflags", "+faststart", 0);
    code = avformat_write_header(muxer_, &options);
    // Writing the header leaves unused options in the dictionary, so it is freed on success and
    // failure alike.
    av_dict_free(&options);
    if (code < 0) return avFoundationError(-11800, describeAVError(code));
    return {};
  }

  foundation::Result<void> addOutputStream(Track& track) {
    AVStream* in = input_->context()->streams[track.input];
    AVStream* out = track.output = avformat_new_stream(muxer_, nullptr);
    if (!out) return avFoundationError(-11800, "out of memory");
    bool globalHeader = muxer_->oformat->flags & AVFMT_GLOBALHEADER;
    int code = 0;
    if (track.copy) {
      const AVCodecParameters* parameters = in->codecpar;
      if (in->codecpar->codec_id == AV_CODEC_ID_AAC && in->codecpar->extradata_size == 0) {
        // ADTS framing (raw AAC files, MPEG-TS) becomes the MP4 form.
        const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
        if ((code = av_bsf_alloc(filter, &track.filter)) < 0) return avFoundationError(-11800, describeAVError(code));
        avcodec_parameters_copy(track.filter->par_in, in->codecpar);
        track.filter->time_base_in = in->time_base;
        if ((code = av_bsf_init(track.filter)) < 0) return avFoundationError(-11800, describeAVError(code));
        // The filter's output parameters carry the AAC configuration that MP4 needs in its header.
        parameters = track.filter->par_out;
      }
      if ((code = avcodec_parameters_copy(out->codecpar, parameters)) < 0)
        return avFoundationError(-11800, describeAVError(code));
      // A tag from the source container may be invalid in MP4; zero lets the muxer choose one.
      out->codecpar->codec_tag = 0;
      // Only a hint: writing the header may change it, which is why packets are later rescaled to
      // the stream's current time base.
      out->time_base = in->time_base;
    } else {
      auto decoder = Decoder::open(in);
      if (!decoder) return decoder.error();
      track.decoder = std::move(decoder.value());
      auto encoder = track.audio ? makeAudioEncoder(track.decoder->context(), globalHeader)
                                 : makeVideoEncoder(track.decoder->context(),
                                                    av_guess_frame_rate(input_->context(), in, nullptr), globalHeader);
      if (!encoder) return encoder.error();
      track.encoder = std::move(encoder.value());
      avcodec_parameters_from_context(out->codecpar, track.encoder->context());
      out->time_base = track.encoder->context()->time_base;
    }
    // Neither way turns the picture itself, so without the matrix a rotated video would play
    // sideways.
    copyDisplayMatrix(in, out);
    return {};
  }

  static void copyDisplayMatrix(const AVStream* in, AVStream* out) {
    size_t size = 0;
    const std::uint8_t* matrix = av_stream_get_side_data(in, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!matrix) return;
    std::uint8_t* copy = av_stream_new_side_data(out, AV_PKT_DATA_DISPLAYMATRIX, size);
    if (copy) std::memcpy(copy, matrix, size);
  }

  Track* trackOf(int input) {
    for (auto& track : tracks_)
      if (track->input == input) return track.get();
    return nullptr;
  }

  bool allDone() const {
    return std::all_of(tracks_.begin(), tracks_.end(), [](const auto& track) { return track->done; });
  }

  // Reads until each track is done or the input ends. Packets of other streams and of finished
  // tracks are dropped.
  foundation::Result<void> transfer() {
    PacketPtr packet(av_packet_alloc());
    while (!allDone()) {
      if (control_.isCancelled()) return avFoundationError(-11800, "cancelled");
      int code = input_->readPacket(packet.get());
      if (code == AVERROR_EOF) break;
      if (code < 0) return avFoundationError(-11800, input_->failureCause(code));
      Track* track = trackOf(packet->stream_index);
      if (track && !track->done)
        code = track->copy ? copyPacket(*track, packet.get()) : decodePacket(*track, packet.get());
      av_packet_unref(packet.get());
      if (code < 0) return writeFailure(code);
    }
    if (control_.isCancelled()) return avFoundationError(-11800, "cancelled");
    for (auto& track : tracks_) {
      if (track->copy) continue;
      // The decoder is drained before the encoder is flushed, because its last frames still have
      // to be encoded.
      int code = decodePacket(*track, nullptr);
      if (code >= 0) code = track->encoder->flush([&](AVPacket* p) { return writeEncoded(*track, p); });
      if (code < 0) return writeFailure(code);
    }
    return {};
  }

  // A cancel can make reads or writes fail, so the flag is checked first and such a failure is
  // reported as the cancel.
  foundation::Error writeFailure(int code) const {
    return avFoundationError(-11800, control_.isCancelled() ? "cancelled" : input_->failureCause(code));
  }

  // With a time base of 1/1000, a zero_ of 1 and a start_ of 4, a timestamp of 11000 gives 6
  // seconds into the range.
  double relativeSeconds(const Track& track, std::int64_t timestamp) const {
    return timestamp * av_q2d(track.inputTimeBase) - zero_ - start_;
  }

  // Writes a packet without decoding it, shifted so that the range starts at 0. A packet without
  // any timestamp or outside the range is dropped with 0, which is not a failure.
  int copyPacket(Track& track, AVPacket* packet) {
    std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (pts == AV_NOPTS_VALUE) return 0;
    double relative = relativeSeconds(track, pts);
    double dtsRelative = packet->dts != AV_NOPTS_VALUE ? relativeSeconds(track, packet->dts) : relative;
    // Packets arrive in decoding order, so the decoding time decides the end. With a length of 5,
    // a packet shown at 5.04 but decoded at 4.96 is dropped, yet later ones may still be shown
    // inside the range.
    if (dtsRelative >= length_) track.done = true;
    if (relative >= length_) return 0;
    if (!track.audio && !track.sawKeyframe) {
      if (!(packet->flags & AV_PKT_FLAG_KEY)) return 0;  // from the keyframe at or before the start
      track.sawKeyframe = true;
    }
    double end = relative + packet->duration * av_q2d(track.inputTimeBase);
    // Audio needs no keyframe, so packets ending by the start are dropped; one that straddles it
    // is kept whole.
    if (track.audio && end <= 0) return 0;
    // Both timestamps move by the same number of ticks, which keeps their distance. Video kept
    // from before the start gets negative times.
    std::int64_t offset = std::llround((zero_ + start_) / av_q2d(track.inputTimeBase));
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= offset;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts -= offset;
    av_packet_rescale_ts(packet, track.inputTimeBase, track.output->time_base);
    noteWritten(end);
    return track.filter ? filterAndWrite(track, packet) : writeTo(track, packet);
  }

  // The filter works in the input's time base, so times are converted on the way in and back on
  // the way out. Sending empties the packet on success, which lets the same one receive the
  // results.
  int filterAndWrite(Track& track, AVPacket* packet) {
    AVRational outputTimeBase = track.output->time_base;
    av_packet_rescale_ts(packet, outputTimeBase, track.filter->time_base_in);
    int code = av_bsf_send_packet(track.filter, packet);
    if (code < 0) return code;
    while ((code = av_bsf_receive_packet(track.filter, packet)) >= 0) {
      av_packet_rescale_ts(packet, track.filter->time_base_out, outputTimeBase);
      if ((code = writeTo(track, packet)) < 0) return code;
    }
    return code == AVERROR(EAGAIN) || code == AVERROR_EOF ? 0 : code;
  }

  // Feeds one packet, or null to drain, and pushes each frame that comes out to the encoder.
  // Corrupt packets and a decoder already at its end are tolerated.
  int decodePacket(Track& track, AVPacket* packet) {
    AVCodecContext* decoder = track.decoder->context();
    int code = avcodec_send_packet(decoder, packet);
    if (code < 0 && code != AVERROR_INVALIDDATA && code != AVERROR_EOF) return code;
    FramePtr frame(av_frame_alloc());
    auto sink = [&](AVPacket* p) { return writeEncoded(track, p); };
    while ((code = avcodec_receive_frame(decoder, frame.get())) >= 0) {
      double relative = frameSeconds(frame.get(), track.inputTimeBase) - zero_ - start_;
      if (relative >= length_) track.done = true;
      // Frames past the range are pushed too, since the encoder makes the exact cut. A frame
      // without a time is NaN and is skipped, as it cannot be placed.
      if (!std::isnan(relative) && (code = track.encoder->push(frame.get(), relative, length_, sink)) < 0) return code;
      av_frame_unref(frame.get());
    }
    return code == AVERROR(EAGAIN) || code == AVERROR_EOF ? 0 : code;
  }

  // Encoder times already count from the range's start, so they are only rescaled, not shifted.
  int writeEncoded(Track& track, AVPacket* packet) {
    AVRational base = track.encoder->context()->time_base;
    noteWritten((packet->pts + packet->duration) * av_q2d(base));
    av_packet_rescale_ts(packet, base, track.output->time_base);
    return writeTo(track, packet);
  }

  int writeTo(Track& track, AVPacket* packet) {
    packet->stream_index = track.output->index;
    // The byte position belonged to the input and means nothing in the output.
    packet->pos = -1;
    // The muxer takes over the packet's data and leaves the packet blank, so a later unref by the
    // caller does no harm.
    int code = av_interleaved_write_frame(muxer_, packet);
    if (code >= 0) wrote_ = true;
    return code;
  }

  void noteWritten(double seconds) {
    // With an unknown total no share can be computed, so progress stays put until finish sets it
    // to 1.
    if (total_ > 0 && std::isfinite(total_)) control_.advance(static_cast<float>(seconds / total_));
  }

  foundation::Result<void> finish() {
    // Checked before the trailer, so a range between packets fails instead of giving an empty
    // movie.
    if (!wrote_) return avFoundationError(-11800, "the time range holds no media");
    int code = av_write_trailer(muxer_);
    file_->flush();
    if (code < 0) return writeFailure(code);
    control_.advance(1.0f);
    return {};
  }

  // Both references must outlive the exporter; runExport keeps it on its own stack for that call.
  const ExportJob& job_;
  ExportControl& control_;
  std::unique_ptr<MediaInput> input_;
  std::vector<std::unique_ptr<Track>> tracks_;
  std::unique_ptr<OutputFile> file_;
  AVFormatContext* muxer_ = nullptr;
  double zero_ = 0;
  double start_ = 0;
  // Without a range the length stays infinite, so no comparison with it cuts anything.
  double length_ = INFINITY;
  double total_ = INFINITY;
  bool wrote_ = false;
};

}  // namespace

foundation::Result<void> runExport(const ExportJob& job, ExportControl& control) {
  Exporter exporter(job, control);
  return exporter.run();
}

}  // namespace avfoundation::internal
