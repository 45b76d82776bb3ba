// unzipFirstPag on raw input, and on a sound archive of the input with one
// field of its own overwritten by input bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "media/GiftArchive.h"

namespace {

using vesk::media::GiftArchive::Bytes;
using vesk::media::GiftArchive::kMaxEntrySize;
using vesk::media::GiftArchive::unzipFirstPag;

void require(bool condition) {
  if (!condition) std::abort();
}

void put(Bytes& out, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// One stored entry "a.pag" holding `content`, CRC included.
Bytes storedArchive(std::span<const std::uint8_t> content, std::uint32_t crc) {
  const std::uint32_t size = static_cast<std::uint32_t>(content.size());
  Bytes out;
  put(out, 0x04034b50, 4);
  put(out, 20, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 4);
  put(out, crc, 4), put(out, size, 4), put(out, size, 4), put(out, 5, 2), put(out, 0, 2);
  out.insert(out.end(), {'a', '.', 'p', 'a', 'g'});
  out.insert(out.end(), content.begin(), content.end());
  const std::uint32_t directory = static_cast<std::uint32_t>(out.size());
  put(out, 0x02014b50, 4);
  put(out, 20, 2), put(out, 20, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 4);
  put(out, crc, 4), put(out, size, 4), put(out, size, 4), put(out, 5, 2), put(out, 0, 2), put(out, 0, 2);
  put(out, 0, 2), put(out, 0, 2), put(out, 0, 4), put(out, 0, 4);
  out.insert(out.end(), {'a', '.', 'p', 'a', 'g'});
  const std::uint32_t directorySize = static_cast<std::uint32_t>(out.size()) - directory;
  put(out, 0x06054b50, 4);
  put(out, 0, 2), put(out, 0, 2), put(out, 1, 2), put(out, 1, 2), put(out, directorySize, 4), put(out, directory, 4);
  put(out, 0, 2);
  return out;
}

std::uint32_t crcOf(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto answer = unzipFirstPag(input)) require(answer->size() <= kMaxEntrySize);

  // The sound archive answers the input; with input bytes written over any
  // of its bytes it may answer anything or none, but never crash.
  Bytes archive = storedArchive(input, crcOf(input));
  auto whole = unzipFirstPag(archive);
  require(whole && whole->size() == size && (size == 0 || std::memcmp(whole->data(), data, size) == 0));
  if (size >= 6) {
    const std::size_t at = (data[0] | data[1] << 8) % archive.size();
    std::memcpy(archive.data() + at, data + 2, std::min<std::size_t>(4, archive.size() - at));
    unzipFirstPag(archive);
  }
  return 0;
}
