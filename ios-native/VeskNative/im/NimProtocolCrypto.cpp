// The RC4 link streams, the random link key and the RSA-protected handshake.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "VeskSettings.h"
#include "im/NimError.h"
#include "im/NimProtocol.h"

namespace vesk::im::NimProtocol {
namespace {

// Sets up link encryption: makeHandshake prefixes the link key with its length, adds the inner
// frame, encrypts both in RSA chunks and wraps the blocks in a packet. The public key comes from a
// setting, passes through base64 and DER parsing on first use, and is then shared by all later
// handshakes. Rc4Stream keeps its permutation and two indices between calls, so bytes must be
// applied in stream order. OpenSSL failures become exceptions through libraryError, which reads
// the error queue, so that queue is cleared before encryption starts.
constexpr const char* kDomain = "NimProtocol";
constexpr int kRsaKeyBits = 1024;
constexpr std::uint8_t kBitStringTag = 0x03;
constexpr std::uint8_t kSequenceTag = 0x30;
constexpr std::size_t kHandshakeReservedBytes = 4;

// Link workers may still draw keys while the process exits; OpenSSL's own
// exit clean-up would free state under them, so it is left to the system.
const bool kOpenSslKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Strict base64 (standard alphabet, padded, nothing else allowed).
std::optional<Bytes> decodeBase64(std::string_view text) {
  // Everything outside the alphabet maps to -1, including "=", so padding anywhere but at the end
  // is refused.
  static const std::array<int, 256> values = [] {
    std::array<int, 256> table;
    table.fill(-1);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<int>(i);
    return table;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bitCount = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    int value = values[static_cast<std::uint8_t>(text[i])];
    if (value < 0) return std::nullopt;
    // Old bits fall off the top harmlessly, as fewer than 14 are ever pending. For "TQ==", 19 and
    // 16 give 12 bits: the upper 8 make 4D and the last 4 are dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bitCount));
    }
  }
  return out;
}

// The caller owns the returned key. Null means the bytes did not parse or the key is not 1024
// bits, the size for which the 128-byte blocks are laid out.
EVP_PKEY* rsaKeyFromPkcs1(ByteView der) {
  const unsigned char* cursor = der.data();
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size()));
  if (key && EVP_PKEY_get_bits(key) != kRsaKeyBits) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return key;
}

EVP_PKEY* loadPublicKey() {
  auto der = decodeBase64(settings::value("nim_rsa_public_key"));
  if (!der) return nullptr;
  EVP_PKEY* key = nullptr;
  // The setting's bytes are tried first with their outer header removed, then whole, as a bare
  // PKCS#1 key.
  if (auto inner = stripSpkiHeader(*der)) key = rsaKeyFromPkcs1(*inner);
  if (!key) key = rsaKeyFromPkcs1(*der);
  // A failed first attempt leaves errors queued even when the second succeeds, and they must not
  // surface as the cause of a later failure.
  ERR_clear_error();
  return key;
}

// Set up on first use and held for the rest of the process; a failure holds too.
EVP_PKEY* publicKey() {
  // The static's initialization runs once even when several threads arrive together; the key is
  // not freed.
  static EVP_PKEY* const key = loadPublicKey();
  return key;
}

// The library's own error when it queued one, else `fallback`.
NimException libraryError(NimError fallback) {
  // Takes the oldest queued error and discards the rest, so they are not reported for a later
  // call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return NimException(std::move(fallback));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return NimException("OpenSSL", static_cast<std::int64_t>(code), text);
}

void encryptChunk(EVP_PKEY* key, ByteView chunk, Bytes& out) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                      EVP_PKEY_CTX_free);
  // In and out: the capacity going in, the bytes written coming out. PKCS#1 v1.5 padding needs 11
  // bytes, hence at most 117 of the 128 for the chunk.
  std::size_t blockSize = kRsaBlockBytes;
  std::array<std::uint8_t, kRsaBlockBytes> block;
  bool ok = context && EVP_PKEY_encrypt_init(context.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(context.get(), block.data(), &blockSize, chunk.data(), chunk.size()) == 1 &&
            blockSize == kRsaBlockBytes;
  if (!ok) throw libraryError({kDomain, -2, "RSA 加密失败"});
  out.insert(out.end(), block.begin(), block.end());
}

// index = (index + value) mod 256, for an index below 256. On x86-64 a byte
// add leaves the upper bits zero, so the sum is a table index as it stands,
// with no zero extension on the cipher's critical path.
inline void addModulo256(std::uint64_t& index, std::uint64_t value) {
#if defined(__x86_64__)
  asm("addb %b1, %b0" : "+r"(index) : "r"(value));
#else
  index = static_cast<std::uint8_t>(index + value);
#endif
}

}  // namespace

Rc4Stream::Rc4Stream(ByteView key) {
  for (int i = 0; i < 256; ++i) state_[i] = static_cast<std::uint8_t>(i);
  std::uint8_t j = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    // The key repeats over the 256 rounds: with 16 bytes, round 16 uses key[0] again. The cast
    // keeps j a valid index.
    j = static_cast<std::uint8_t>(j + state_[i] + key[i % key.size()]);
    std::swap(state_[i], state_[j]);
  }
}

void Rc4Stream::applyInPlace(std::span<std::uint8_t> bytes) {
  std::uint8_t x = x_;
  std::uint8_t y = y_;
  auto nextKeyByte = [&]() -> std::uint8_t {
    x = static_cast<std::uint8_t>(x + 1);
    const std::uint8_t sx = state_[x];
    y = static_cast<std::uint8_t>(y + sx);
    const std::uint8_t sy = state_[y];
    state_[y] = sx;
    state_[x] = sy;
    return state_[static_cast<std::uint8_t>(sx + sy)];
  };
  std::size_t at = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Blocks of eight start where x does not wrap inside them, so that the
    // eight state[x] are fixed offsets; their key bytes are applied as a word.
    while (at < bytes.size() && (x + 1) % 8 != 0) bytes[at++] ^= nextKeyByte();
    // A fresh stream has x = 0, so the loop above handles seven bytes one at a time and the first
    // block covers state 8 to 15.
    std::uint64_t wideY = y;
    for (; at + 8 <= bytes.size(); at += 8) {
      // The cast wraps x = 255 to block 0. As x + 1 is a multiple of 8, the eight entries stay
      // inside the table.
      std::uint8_t* block = state_ + static_cast<std::uint8_t>(x + 1);
      std::uint64_t key = 0;
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        // Loaded inside the loop because an earlier round's swap may have changed this entry;
        // reading all eight up front would give wrong key bytes.
        std::uint64_t sx = block[k];
        addModulo256(wideY, sx);
        const std::uint64_t sy = state_[wideY];
        state_[wideY] = static_cast<std::uint8_t>(sx);
        block[k] = static_cast<std::uint8_t>(sy);
        addModulo256(sx, sy);
        // Key byte k takes bits 8k and up, which is memory position k only on a little-endian
        // machine, hence the test around this path.
        key |= static_cast<std::uint64_t>(state_[sx]) << (8 * k);
      }
      x = static_cast<std::uint8_t>(x + 8);
      std::uint64_t word;
      // Copied through memcpy because the data need not be aligned for a 64-bit access.
      std::memcpy(&word, bytes.data() + at, sizeof word);
      word ^= key;
      std::memcpy(bytes.data() + at, &word, sizeof word);
    }
    y = static_cast<std::uint8_t>(wideY);
  }
  // Handles the fewer than eight bytes left over, or the whole input on a big-endian machine.
  for (; at < bytes.size(); ++at) bytes[at] ^= nextKeyByte();
  x_ = x;
  y_ = y;
}

Bytes Rc4Stream::apply(ByteView bytes) {
  Bytes out(bytes.begin(), bytes.end());
  applyInPlace(out);
  return out;
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  // A count of 0 returns empty without asking the generator.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    throw libraryError({kDomain, -3, "随机数生成失败"});
  }
  return out;
}

std::optional<Bytes> stripSpkiHeader(ByteView der) {
  const std::size_t count = der.size();
  if (count <= 26) return std::nullopt;
  // Keeps the tag search near the front and its length byte in range: 162 bytes allow positions 15
  // to 31, 27 bytes 15 to 22.
  const std::size_t lastTagPosition = std::min<std::size_t>(count, 36) - 5;
  for (std::size_t p = 15; p <= lastTagPosition; ++p) {
    if (der[p] != kBitStringTag) continue;
    std::uint8_t lengthByte = der[p + 1];
    // Skips the tag, the length byte and any long-form length bytes. In the 162-byte key the tag
    // is at 18 with length byte 81, so q = 21 and the result starts at 22, leaving 140 bytes.
    std::size_t q = p + 2 + ((lengthByte & 0x80) ? (lengthByte & 0x7F) : 0);
    // A 03 that is not followed by this pattern is a chance match, and the search goes on.
    if (q + 1 < count && der[q] == 0x00 && der[q + 1] == kSequenceTag) {
      return Bytes(der.begin() + static_cast<std::ptrdiff_t>(q + 1), der.end());
    }
  }
  return std::nullopt;
}

Bytes encryptHandshakePayload(ByteView payload) {
  EVP_PKEY* key = publicKey();
  if (!key) throw NimException(kDomain, -1, "RSA 公钥初始化失败");
  Bytes out;
  // Rounds the chunk count up: 200 bytes make chunks of 117 and 83, so 256 bytes are reserved.
  out.reserve((payload.size() + kRsaChunkBytes - 1) / kRsaChunkBytes * kRsaBlockBytes);
  ERR_clear_error();
  for (std::size_t offset = 0; offset < payload.size(); offset += kRsaChunkBytes) {
    encryptChunk(key, payload.subspan(offset, std::min(kRsaChunkBytes, payload.size() - offset)), out);
  }
  return out;
}

Bytes makeHandshake(ByteView key, ByteView innerFrame) {
  // A 16-byte key becomes 17 bytes, so an inner frame of up to 100 bytes fits in one RSA block and
  // the body is 4 + 128 = 132 bytes.
  Bytes payload = encodeBytes(key);
  payload.insert(payload.end(), innerFrame.begin(), innerFrame.end());
  Bytes body(kHandshakeReservedBytes, 0);
  Bytes blocks = encryptHandshakePayload(payload);
  body.insert(body.end(), blocks.begin(), blocks.end());
  return makePacket(1, 1, 0, body, 0);
}

}  // namespace vesk::im::NimProtocol
