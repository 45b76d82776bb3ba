// The recording as AMR-NB: brought down to 8 kHz and encoded at 12.2 kbit/s,
// one 160-sample frame at a time, after the "#!AMR\n" magic.
#pragma once

#include <opencore-amrnb/interf_enc.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "SpeechFixtures.h"

namespace speechtest {

inline void writeGoForwardAmr(const std::filesystem::path& path) {
  auto samples = goForwardSamples();
  std::vector<short> narrow;
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2)
    narrow.push_back(static_cast<short>((samples[i] + samples[i + 1]) / 2));
  void* encoder = Encoder_Interface_init(0);
  std::string out = "#!AMR\n";
  unsigned char frame[64];
  for (std::size_t start = 0; start + 160 <= narrow.size(); start += 160) {
    int written = Encoder_Interface_Encode(encoder, MR122, narrow.data() + start, frame, 0);
    out.append(reinterpret_cast<const char*>(frame), static_cast<std::size_t>(written));
  }
  Encoder_Interface_exit(encoder);
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace speechtest
