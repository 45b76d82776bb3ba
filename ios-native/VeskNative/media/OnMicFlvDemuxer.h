// Turns an on-mic HTTP-FLV stream, fed in the chunks it arrives in, into the
// bytes of a raw audio file: AAC frames with an ADTS header each, MP3 frames
// as they are, and a stream that is not FLV copied unchanged. Pure: it keeps
// no file and no lock; the recorder writes what it answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::media {

class OnMicFlvDemuxer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Tags larger than this are taken for garbage: the buffer is dropped.
  static constexpr std::size_t kMaxTagSize = 0x800000;
  // A header announcing more than this is no FLV worth parsing; the stream
  // is copied unchanged instead, so the buffer stays bounded.
  static constexpr std::size_t kMaxHeaderLength = 65536;
  // The largest AAC frame an ADTS header can announce (13-bit length).
  static constexpr std::size_t kMaxAdtsFrame = 8191 - 7;

  struct AacConfig {
    int profile = 1;
    int freqIdx = 4;
    int channels = 2;
    bool operator==(const AacConfig&) const = default;
  };

  // A new stream: the buffer emptied, the header to be read again. The AAC
  // parameters and the MP3 flag belong to the recording and stay.
  void startStream();
  // A new recording: a new stream with the default AAC parameters, not MP3.
  void startRecording();

  // Appends to `out` what the chunk yields. Answers false while the header
  // stage still waits for bytes (no progress worth reporting), else true.
  bool feed(std::span<const std::uint8_t> chunk, Bytes& out);

  const AacConfig& aacConfig() const { return aac_; }
  bool isMp3Stream() const { return isMp3_; }
  // Bytes received and not yet consumed.
  std::size_t bufferedBytes() const { return buffer_.size() - consumed_; }

  // Updates the AAC parameters from an AudioSpecificConfig; fewer than two
  // bytes change nothing, and out-of-range fields keep their value.
  void parseAudioSpecificConfig(std::span<const std::uint8_t> config);
  static std::array<std::uint8_t, 7> buildAdtsHeader(std::size_t frameLength, int profile, int freqIdx, int channels);

 private:
  enum class Stage { header, tags, passThrough };

  bool readHeader(Bytes& out);
  void readTags(Bytes& out);
  void readAudioTag(std::span<const std::uint8_t> data, Bytes& out);
  void copyPending(Bytes& out);
  void compact();

  Stage stage_ = Stage::header;
  Bytes buffer_;
  std::size_t consumed_ = 0;  // bytes at the front of buffer_ already taken
  AacConfig aac_;
  bool isMp3_ = false;
};

}  // namespace vesk::media
