/*
 * Opens a media resource through libavformat the first time anything about it is asked, and keeps
 * the tracks, liveness and duration, or the error, for the asset's lifetime. The accessors all go
 * through load(), which runs the work once and makes concurrent callers wait for it. The duration
 * comes from the container where that is reliable and from reading the packets otherwise.
 */
#include "avfoundation/AVURLAsset.h"

extern "C" {
#include <libavutil/display.h>
}

#include <cmath>
#include <thread>

#include "avfoundation/internal/MediaInput.h"

namespace avfoundation {
namespace {

using internal::MediaInput;

bool fitsMPEG4(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
      return true;
    default:
      return false;
  }
}

// The display matrix's turn, clockwise, rounded to a multiple of 90 degrees.
int rotationOf(const AVStream* stream) {
  size_t size = 0;
  const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // The display matrix is nine 32-bit integers; a shorter block would be read past its end.
  if (!matrix || size < 9 * sizeof(std::int32_t)) return 0;
  double counterClockwise = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
  if (std::isnan(counterClockwise)) return 0;
  // FFmpeg gives the angle counterclockwise, hence the minus. A value of 90 gives -1 turn, which
  // the next line wraps to 3 and returns as 270 clockwise; -90 gives 1 turn, so 90.
  int turns = static_cast<int>(std::lround(-counterClockwise / 90.0));
  return ((turns % 4) + 4) % 4 * 90;
}

std::vector<AVAssetTrack> tracksOf(const AVFormatContext* context) {
  std::vector<AVAssetTrack> tracks;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVStream* stream = context->streams[i];
    const AVCodecParameters* codec = stream->codecpar;
    if (stream->discard == AVDISCARD_ALL) continue;
    if (codec->codec_type != AVMEDIA_TYPE_VIDEO && codec->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    // Cover art is exposed as a video stream; without this check a song with a picture would seem
    // to have a video track.
    if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    AVAssetTrack track;
    track.mediaType = codec->codec_type == AVMEDIA_TYPE_VIDEO ? AVMediaType::video : AVMediaType::audio;
    track.codec = avcodec_get_name(codec->codec_id);
    track.fitsMPEG4 = fitsMPEG4(codec->codec_id);
    if (track.mediaType == AVMediaType::video) {
      track.width = codec->width;
      track.height = codec->height;
      track.rotationDegrees = rotationOf(stream);
    }
    tracks.push_back(track);
  }
  return tracks;
}

// Reads every packet: the span from the earliest start to the latest end.
CMTime measuredDuration(MediaInput& input) {
  AVFormatContext* context = input.context();
  double start = INFINITY;
  double end = -INFINITY;
  internal::PacketPtr packet(av_packet_alloc());
  while (input.readPacket(packet.get()) >= 0) {
    const AVStream* stream = context->streams[packet->stream_index];
    // Some packets carry no presentation time, so the decoding time stands in; a packet with
    // neither is left out of the span.
    std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (pts != AV_NOPTS_VALUE) {
      double tb = av_q2d(stream->time_base);
      start = std::min(start, pts * tb);
      end = std::max(end, (pts + packet->duration) * tb);
    }
    av_packet_unref(packet.get());
  }
  // With no timed packet, start is still +infinity and end -infinity, so the answer is zero rather
  // than a rounded infinity.
  if (!(end > start)) return CMTime::make(0, 600);
  // The span is taken from the first start, not from zero: packets running from 1.0 s to 3.0 s
  // give 2,000,000/1,000,000, or 2 s.
  return CMTime::make(std::llround((end - start) * AV_TIME_BASE), AV_TIME_BASE);
}

CMTime durationOf(MediaInput& input) {
  AVFormatContext* context = input.context();
  // Liveness is tested first because a live playlist may go on delivering packets, and measuring
  // it might not end.
  if (input.isLive()) return CMTime::indefinite();
  // A duration derived from the bitrate is only an estimate, so it is measured as if it were
  // absent.
  if (context->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE || context->duration == AV_NOPTS_VALUE)
    return measuredDuration(input);
  return CMTime::make(context->duration, AV_TIME_BASE);
}

}  // namespace

std::shared_ptr<AVURLAsset> AVURLAsset::make(foundation::URL url, AVURLAssetOptions options) {
  auto headers = options.find(AVURLAssetHTTPHeaderFieldsKey);
  return std::make_shared<AVURLAsset>(std::move(url), headers == options.end() ? HTTPHeaderFields{} : headers->second);
}

bool AVURLAsset::isRemote() const { return url_.scheme() == "http" || url_.scheme() == "https"; }

const AVURLAsset::Loaded& AVURLAsset::load() {
  // After this returns, loaded_ is not written again, which lets callers read the returned
  // reference without a lock. A failed opening is kept too: it is not retried, and the duration
  // stays invalid and the track list empty.
  std::call_once(once_, [this] {
    auto input = MediaInput::open(url_.absoluteString(), headers_);
    if (!input) {
      loaded_.error = input.error();
      return;
    }
    MediaInput& opened = *input.value();
    loaded_.tracks = tracksOf(opened.context());
    loaded_.live = opened.isLive();
    loaded_.duration = durationOf(opened);
  });
  return loaded_;
}

CMTime AVURLAsset::duration() { return load().duration; }

void AVURLAsset::loadDuration(std::function<void(foundation::Result<CMTime>)> completion) {
  // The thread is detached, so it holds the asset itself; the caller may drop its last reference
  // before the completion runs.
  std::thread([self = shared_from_this(), completion = std::move(completion)] {
    const Loaded& loaded = self->load();
    if (loaded.error)
      completion(*loaded.error);
    else
      completion(loaded.duration);
  }).detach();
}

std::vector<AVAssetTrack> AVURLAsset::tracks() { return load().tracks; }

bool AVURLAsset::isLive() { return load().live; }

std::optional<foundation::Error> AVURLAsset::loadError() { return load().error; }

}  // namespace avfoundation
