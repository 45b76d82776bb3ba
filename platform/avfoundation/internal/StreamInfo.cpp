#include "avfoundation/internal/StreamInfo.h"

extern "C" {
#include <libavutil/display.h>
}

#include <cmath>
#include <cstdint>

namespace avfoundation::internal {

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

int clockwiseRotation(const AVStream* stream) {
  size_t size = 0;
  const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix || size < 9 * sizeof(std::int32_t)) return 0;
  double counterClockwise = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
  if (std::isnan(counterClockwise)) return 0;
  int turns = static_cast<int>(std::lround(-counterClockwise / 90.0));
  return ((turns % 4) + 4) % 4 * 90;
}

}  // namespace avfoundation::internal
