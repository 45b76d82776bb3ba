// Stand-in for AVFoundation's audio file, for reading only: a local file's
// audio decoded to interleaved 16-bit PCM at a chosen rate and channel count.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Result.h"
#include "foundation/URL.h"

namespace avfoundation {

namespace internal {
struct AudioReader;
}

class AVAudioFile {
 public:
  static foundation::Result<std::unique_ptr<AVAudioFile>> open(const foundation::URL& url, int sampleRate,
                                                               int channelCount);
  ~AVAudioFile();
  AVAudioFile(const AVAudioFile&) = delete;
  AVAudioFile& operator=(const AVAudioFile&) = delete;

  int sampleRate() const { return sampleRate_; }
  int channelCount() const { return channelCount_; }
  // Up to `maxFrames` frames (a frame holds one sample per channel),
  // interleaved; empty at the end of the file.
  foundation::Result<std::vector<std::int16_t>> read(std::size_t maxFrames);

 private:
  AVAudioFile(int sampleRate, int channelCount);
  int sampleRate_;
  int channelCount_;
  std::unique_ptr<internal::AudioReader> reader_;
};

}  // namespace avfoundation
