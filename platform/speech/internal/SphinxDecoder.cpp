/*
 * Turns a block of PCM samples into a final recognition result through pocketsphinx. load hands
 * the native decoder to the object, whose destructor frees it. decode treats its input as one
 * whole utterance, walks the decoder's word segments, drops those that spokenWord empties, and
 * builds the text and the timed segments side by side. Failures come back as errors in the speech
 * domain.
 */
#include "speech/internal/SphinxDecoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sys/stat.h>

namespace speech::internal {
namespace {

constexpr double kFramesPerSecond = 100.0;

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

foundation::Error decoderError(std::string description) {
  return {kSpeechErrorDomain, kSpeechErrorUnreadableAudio, std::move(description)};
}

ps_decoder_t* asDecoder(void* decoder) { return static_cast<ps_decoder_t*>(decoder); }

}  // namespace

std::string spokenWord(const std::string& word) {
  // Fillers are told by their first character; the empty answer makes decode skip the segment.
  if (word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+') return {};
  auto mark = word.find('(');
  return mark == std::string::npos ? word : word.substr(0, mark);
}

bool SphinxDecoder::hasModel(const std::string& folder) {
  return exists(folder + "/en-us") && exists(folder + "/en-us.lm.bin") && exists(folder + "/cmudict-en-us.dict");
}

foundation::Result<std::unique_ptr<SphinxDecoder>> SphinxDecoder::load(const std::string& folder) {
  err_set_logfp(nullptr);  // the library's chatter never reaches the app's standard error
  std::string hmm = folder + "/en-us", lm = folder + "/en-us.lm.bin", dict = folder + "/cmudict-en-us.dict";
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), "-logfn", "/dev/null", nullptr);
  if (config == nullptr) return decoderError("The speech model could not be configured.");
  ps_decoder_t* decoder = ps_init(config);
  // ps_init keeps its own reference to the configuration, so this one is released whether or not
  // the decoder came up.
  cmd_ln_free_r(config);
  if (decoder == nullptr) return decoderError("The speech model could not be loaded.");
  return std::unique_ptr<SphinxDecoder>(new SphinxDecoder(folder, decoder));
}

SphinxDecoder::~SphinxDecoder() { ps_free(asDecoder(decoder_)); }

foundation::Result<SFSpeechRecognitionResult> SphinxDecoder::decode(const std::vector<std::int16_t>& samples) {
  ps_decoder_t* decoder = asDecoder(decoder_);
  if (ps_start_utt(decoder) < 0) return decoderError("The decoder could not start.");
  // FALSE keeps the search on, and TRUE says the samples are the whole utterance, not one chunk of
  // a stream.
  ps_process_raw(decoder, samples.data(), samples.size(), FALSE, TRUE);
  ps_end_utt(decoder);
  SFSpeechRecognitionResult result;
  result.isFinal = true;
  for (ps_seg_t* segment = ps_seg_iter(decoder); segment != nullptr; segment = ps_seg_next(segment)) {
    std::string word = spokenWord(ps_seg_word(segment));
    if (word.empty()) continue;
    int startFrame = 0, endFrame = 0;
    ps_seg_frames(segment, &startFrame, &endFrame);
    auto& text = result.bestTranscription.formattedString;
    if (!text.empty()) text += ' ';
    text += word;
    // The end frame is included, hence the + 1: frames 50 to 79 give a start of 0.5 and a duration
    // of 30 / 100 = 0.3 seconds.
    result.bestTranscription.segments.push_back(
        {word, startFrame / kFramesPerSecond, (endFrame - startFrame + 1) / kFramesPerSecond});
  }
  if (result.bestTranscription.segments.empty())
    return foundation::Error{kSpeechErrorDomain, kSpeechErrorNoSpeech, "No speech detected"};
  return result;
}

}  // namespace speech::internal
