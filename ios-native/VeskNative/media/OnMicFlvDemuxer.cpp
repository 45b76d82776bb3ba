/*
 * Cuts a live byte stream into FLV tags and keeps only the audio, wherever the chunk borders fall.
 * feed() adds each chunk to one buffer and works in stages: the header is read once, then complete
 * tags are consumed one by one, while a stream without a usable FLV header is copied through. An
 * AAC configuration tag updates parameters that later raw frames use for their ADTS headers, so
 * tags must be handled in stream order.
 */
#include "media/OnMicFlvDemuxer.h"

#include <algorithm>

namespace vesk::media {
namespace {

constexpr std::size_t kFileHeaderProbe = 13;  // signature and offset, or a header and PreviousTagSize0
constexpr std::size_t kMinHeaderLength = 9;
constexpr std::size_t kTagHeader = 11;
constexpr std::size_t kPreviousTagSize = 4;
constexpr std::size_t kTagOverhead = kTagHeader + kPreviousTagSize;
constexpr std::uint8_t kAudioTag = 8;
constexpr int kSoundFormatMp3 = 2;
constexpr int kSoundFormatAac = 10;
constexpr std::uint8_t kAacSequenceHeader = 0;
constexpr std::uint8_t kAacRawFrame = 1;

// Reads `count` bytes, highest first: 00 01 2C gives 300. More than four would shift the first
// ones out.
std::uint32_t bigEndian(const std::uint8_t* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

void append(OnMicFlvDemuxer::Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

void OnMicFlvDemuxer::startStream() {
  stage_ = Stage::header;
  buffer_.clear();
  consumed_ = 0;
}

void OnMicFlvDemuxer::startRecording() {
  startStream();
  aac_ = {};
  isMp3_ = false;
}

bool OnMicFlvDemuxer::feed(std::span<const std::uint8_t> chunk, Bytes& out) {
  if (stage_ == Stage::passThrough) {
    append(out, chunk);
    return true;
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  // When the header completes within this chunk, the tags behind it are read at once rather than
  // on the next call.
  if (stage_ == Stage::header && !readHeader(out)) return false;
  if (stage_ == Stage::tags) readTags(out);
  return true;
}

// Whether the header stage is done with this chunk: false while it waits.
bool OnMicFlvDemuxer::readHeader(Bytes& out) {
  if (buffer_.size() < kFileHeaderProbe) return false;
  const bool isFlv = buffer_[0] == 'F' && buffer_[1] == 'L' && buffer_[2] == 'V';
  std::size_t headerLength = bigEndian(&buffer_[5], 4);
  if (!isFlv || headerLength > kMaxHeaderLength) {
    // Decided once per stream: a later chunk that happens to start with
    // "FLV" is audio like the rest.
    stage_ = Stage::passThrough;
    copyPending(out);
    return true;
  }
  // An announced length below 9, such as 0, counts as 9, so tags then start at byte 13, after the
  // four-byte size field.
  headerLength = std::max(headerLength, kMinHeaderLength);
  if (buffer_.size() < headerLength + kPreviousTagSize) return false;
  consumed_ = headerLength + kPreviousTagSize;
  stage_ = Stage::tags;
  return true;
}

void OnMicFlvDemuxer::readTags(Bytes& out) {
  while (buffer_.size() - consumed_ >= kTagOverhead) {
    const std::uint8_t* tag = buffer_.data() + consumed_;
    const std::size_t size = bigEndian(tag + 1, 3);
    if (size > kMaxTagSize) {
      // No resynchronisation: the next bytes are read as the start of a tag.
      buffer_.clear();
      consumed_ = 0;
      return;
    }
    // An incomplete tag stays in the buffer for the next chunk: with 100 data bytes it needs 115.
    if (buffer_.size() - consumed_ < size + kTagOverhead) break;
    // Two bytes are the least readAudioTag() may get, as it reads data[0] and data[1].
    if (tag[0] == kAudioTag && size >= 2) readAudioTag({tag + kTagHeader, size}, out);
    consumed_ += size + kTagOverhead;
  }
  compact();
}

void OnMicFlvDemuxer::readAudioTag(std::span<const std::uint8_t> data, Bytes& out) {
  const int soundFormat = data[0] >> 4;
  if (soundFormat == kSoundFormatMp3) {
    isMp3_ = true;
    append(out, data.subspan(1));
    return;
  }
  if (soundFormat != kSoundFormatAac) return;
  const std::span<const std::uint8_t> payload = data.subspan(2);
  if (data[1] == kAacSequenceHeader) {
    parseAudioSpecificConfig(payload);
  } else if (data[1] == kAacRawFrame && !payload.empty() && payload.size() <= kMaxAdtsFrame) {
    // At most 8184 bytes get here, so that with the 7 header bytes the length still fits 13 bits.
    const auto header = buildAdtsHeader(payload.size(), aac_.profile, aac_.freqIdx, aac_.channels);
    append(out, header);
    append(out, payload);
  }
}

void OnMicFlvDemuxer::copyPending(Bytes& out) {
  append(out, std::span(buffer_).subspan(consumed_));
  buffer_.clear();
  consumed_ = 0;
}

// Drops the consumed front once per chunk rather than once per tag.
void OnMicFlvDemuxer::compact() {
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
  consumed_ = 0;
}

void OnMicFlvDemuxer::parseAudioSpecificConfig(std::span<const std::uint8_t> config) {
  if (config.size() < 2) return;
  // The bytes 12 10 (hex) give object type 2, stored as profile 1, then index 4 and 2 channels.
  const int objectType = config[0] >> 3;
  if (objectType >= 1 && objectType <= 4) aac_.profile = objectType - 1;
  const int freqIdx = ((config[0] & 7) << 1) | (config[1] >> 7);
  if (freqIdx <= 12) aac_.freqIdx = freqIdx;
  const int channels = (config[1] >> 3) & 15;
  if (channels >= 1 && channels <= 7) aac_.channels = channels;
}

std::array<std::uint8_t, 7> OnMicFlvDemuxer::buildAdtsHeader(std::size_t frameLength, int profile, int freqIdx,
                                                             int channels) {
  // The length field counts the header too. A 100-byte frame with profile 1, index 4 and 2
  // channels gives 107 and the bytes FF F1 50 80 0D 7F FC.
  const std::size_t length = frameLength + 7;
  return {
      0xFF,
      0xF1,
      static_cast<std::uint8_t>(((profile & 3) << 6) | ((freqIdx & 15) << 2) | ((channels >> 2) & 1)),
      static_cast<std::uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3)),
      static_cast<std::uint8_t>((length >> 3) & 0xFF),
      static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),
      0xFC,
  };
}

}  // namespace vesk::media
