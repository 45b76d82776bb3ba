// pocketsphinx behind the recogniser: one decoder, loaded on first use and
// kept, that turns 16 kHz mono PCM into words with their frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Result.h"
#include "speech/SFSpeechRecognizer.h"

namespace speech::internal {

class SphinxDecoder {
 public:
  // Folder holding "en-us", "en-us.lm.bin" and "cmudict-en-us.dict".
  static bool hasModel(const std::string& folder);
  static foundation::Result<std::unique_ptr<SphinxDecoder>> load(const std::string& folder);
  ~SphinxDecoder();
  SphinxDecoder(const SphinxDecoder&) = delete;
  SphinxDecoder& operator=(const SphinxDecoder&) = delete;

  const std::string& folder() const { return folder_; }
  // A final result whose transcription has the words joined by single
  // blanks and one segment per word; fillers are left out.
  foundation::Result<SFSpeechRecognitionResult> decode(const std::vector<std::int16_t>& samples);

 private:
  SphinxDecoder(std::string folder, void* decoder) : folder_(std::move(folder)), decoder_(decoder) {}
  std::string folder_;
  void* decoder_;
};

// "forward(2)" -> "forward"; answers empty for fillers such as "<sil>" or
// "[NOISE]".
std::string spokenWord(const std::string& hypothesisWord);

}  // namespace speech::internal
