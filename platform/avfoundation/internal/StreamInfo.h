// Facts about a demuxed stream that several parts of the stand-in read.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

namespace avfoundation::internal {

// An MPEG-4 file can carry the codec as it is.
bool fitsMPEG4(AVCodecID codec);
// The display matrix's turn, clockwise, rounded to a multiple of 90 degrees.
int clockwiseRotation(const AVStream* stream);

}  // namespace avfoundation::internal
