// Speech audio for tests: the recording that pocketsphinx's test data
// installs ("go forward ten meters", 16 kHz mono 16-bit raw), wrapped in a
// WAV, and a WAV of silence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace speechtest {

inline constexpr const char* kGoForwardRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";
inline constexpr int kSampleRate = 16000;

inline std::vector<std::int16_t> goForwardSamples() {
  std::ifstream in(kGoForwardRaw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

inline void putLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A 44-byte PCM header (mono, 16 kHz, 16 bit) before the samples.
inline void writeWav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  putLittleEndian(out, 36 + dataBytes, 4);
  out += "WAVEfmt ";
  putLittleEndian(out, 16, 4);
  putLittleEndian(out, 1, 2);  // PCM
  putLittleEndian(out, 1, 2);  // mono
  putLittleEndian(out, kSampleRate, 4);
  putLittleEndian(out, kSampleRate * 2, 4);
  putLittleEndian(out, 2, 2);
  putLittleEndian(out, 16, 2);
  out += "data";
  putLittleEndian(out, dataBytes, 4);
  for (auto sample : samples) putLittleEndian(out, static_cast<std::uint16_t>(sample), 2);
  std::ofstream(path, std::ios::binary) << out;
}

inline void writeGoForwardWav(const std::filesystem::path& path) { writeWav(path, goForwardSamples()); }
inline void writeSilentWav(const std::filesystem::path& path) {
  writeWav(path, std::vector<std::int16_t>(2 * kSampleRate, 0));
}

}  // namespace speechtest
