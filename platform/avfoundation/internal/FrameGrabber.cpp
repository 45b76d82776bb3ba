/*
 * Finds the video frame shown at a given time and returns it with its time and rotation. It opens
 * the input afresh, checks the time and picture size, seeks back to a keyframe and decodes
 * forward, remembering the latest frame until one starts past the target. The tolerance window
 * then decides whether that frame, the following one or an error is the answer.
 */
#include "avfoundation/internal/FrameGrabber.h"

#include "avfoundation/internal/Decoder.h"
#include "avfoundation/internal/StreamInfo.h"
#include "coreimage/ImageCodec.h"

namespace avfoundation::internal {
namespace {

constexpr double kEpsilon = 1e-6;

// The accepted span of time. A frame at 1.96 lasting 0.04 touches a window from 2.0, because its
// end counts too.
struct Window {
  double target, from, to;
  // A frame showing from `start` for `length` seconds touches the window.
  bool touches(double start, double length) const {
    return start <= to + kEpsilon && start + length >= from - kEpsilon;
  }
};

}  // namespace

foundation::Result<GrabbedFrame> grabFrame(const std::string& url, const HTTPHeaders& headers, double seconds,
                                           double before, double after) {
  auto opened = MediaInput::open(url, headers);
  if (!opened) return opened.error();
  MediaInput& input = *opened.value();
  AVFormatContext* context = input.context();
  int index = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0 || (context->streams[index]->disposition & AV_DISPOSITION_ATTACHED_PIC))
    return avFoundationError(-11800, "the asset has no video track");
  // Only the chosen stream is read, so the demuxer can skip audio and the rest.
  for (unsigned i = 0; i < context->nb_streams; ++i)
    context->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  AVStream* stream = context->streams[index];
  // Refused before decoding, as the image decoder refuses such pictures.
  if (stream->codecpar->width > coreimage::kMaxDecodedSide || stream->codecpar->height > coreimage::kMaxDecodedSide)
    return avFoundationError(-11800, "the video frames are too large");
  double zero = input.startTime() / static_cast<double>(AV_TIME_BASE);
  if (context->duration != AV_NOPTS_VALUE && seconds > context->duration / double(AV_TIME_BASE) + kEpsilon)
    return avFoundationError(-11800, "the requested time is past the end of the asset");
  if (seconds < 0) return avFoundationError(-11800, "the requested time is before the start of the asset");
  if (seconds > 0) {
    // The seek names a stream, so the target is in that stream's ticks: 2 seconds at 1/90000 is
    // 180000 when the media starts at 0.
    std::int64_t target = std::llround((zero + seconds) / av_q2d(stream->time_base));
    int code = input.seek(index, target, AVSEEK_FLAG_BACKWARD);
    if (code < 0) return avFoundationError(-11800, input.failureCause(code));
  }
  auto decoder = Decoder::open(stream);
  if (!decoder) return decoder.error();
  AVRational rate = av_guess_frame_rate(context, stream, nullptr);
  // With an unknown rate the length is 0, and only a frame's start is tested against the window.
  double frameLength = rate.num > 0 ? av_q2d(av_inv_q(rate)) : 0;
  Window window{seconds, seconds - before, seconds + after};
  GrabbedFrame found;
  found.rotationDegrees = clockwiseRotation(stream);
  FramePtr candidate;
  double candidateTime = 0;
  bool first = true;
  for (;;) {
    FramePtr frame(av_frame_alloc());
    int code = decoder.value()->nextFrame(input, index, frame.get());
    if (code == AVERROR_EOF) break;
    if (code < 0) return avFoundationError(-11800, input.failureCause(code));
    double time = frameSeconds(frame.get(), stream->time_base) - zero;
    if (std::isnan(time)) continue;
    // Only the first timed frame after the seek can end the search early: for 5 seconds with 2
    // either way, a keyframe at 3.5 is answered at once.
    bool keyframeInWindow = first && window.touches(time, frameLength);
    first = false;
    if (time > seconds + kEpsilon && !keyframeInWindow) {
      // The first frame past the target proves that the candidate is the one shown: for 2.01 with
      // frames at 2.00 and 2.04, the frame at 2.00 wins. If the candidate misses the window, this
      // later frame is taken when it starts inside.
      if (candidate && window.touches(candidateTime, frameLength)) break;
      if (!window.touches(time, 0)) return avFoundationError(-11800, "no frame within the requested tolerance");
      candidate = std::move(frame);
      candidateTime = time;
      break;
    }
    candidate = std::move(frame);
    candidateTime = time;
    if (keyframeInWindow) break;
  }
  // Also reached when the stream ends before passing the target; its last frame then answers if it
  // touches the window.
  if (!candidate || !window.touches(candidateTime, frameLength))
    return avFoundationError(-11800, "no frame within the requested tolerance");
  found.frame = std::move(candidate);
  found.seconds = candidateTime;
  return found;
}

}  // namespace avfoundation::internal
