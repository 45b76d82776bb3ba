/*
 * Encrypts and decrypts byte strings with AES-256-GCM through OpenSSL's EVP calls. seal and open
 * follow one path: startContext prepares the cipher, transform runs the text through it and finish
 * closes it. Sealing reads the tag after finish, while opening supplies the tag before finish,
 * which verifies it. SealedBox carries nonce, ciphertext and tag between the two, and make and
 * combined convert it from and to one run of bytes.
 */
#include "cryptokit/AES.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

namespace cryptokit {
namespace {

using foundation::Data;
using foundation::Result;

// In bytes; seal and open compare it as 32 * 8 = 256 bits.
constexpr std::size_t kKeySize = 32;
// EVP lengths are ints: long texts go through in parts.
constexpr std::size_t kUpdateLimit = 1 << 30;

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

enum class Direction { seal, open };

// A context with the cipher, the nonce length, the key and the nonce set.
Context startContext(Direction direction, const SymmetricKey& key, const Data& nonce) {
  Context context(EVP_CIPHER_CTX_new());
  if (!context) return nullptr;
  int encrypt = direction == Direction::seal ? 1 : 0;
  // The cipher goes in first without key or nonce, because the nonce length has to be set before
  // the nonce itself is read.
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
    return nullptr;
  }
  return context;
}

// GCM output is as long as its input, so each part must write exactly what it read. An input of
// 2.5 GiB goes through as 1, 1 and 0.5 GiB; an empty one skips the loop and succeeds.
bool transform(EVP_CIPHER_CTX* context, const Data& input, Data& output) {
  output.resize(input.size());
  for (std::size_t done = 0; done < input.size();) {
    std::size_t part = std::min(kUpdateLimit, input.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(context, output.data() + done, &written, input.data() + done, static_cast<int>(part)) != 1 ||
        static_cast<std::size_t>(written) != part) {
      return false;
    }
    done += part;
  }
  return true;
}

// Sealing computes the tag here and opening checks it. GCM holds back no partial block, so any
// leftover output counts as failure.
bool finish(EVP_CIPHER_CTX* context) {
  unsigned char rest[16];
  int written = 0;
  return EVP_CipherFinal_ex(context, rest, &written) == 1 && written == 0;
}

}  // namespace

foundation::Error cryptoKitError(CryptoKitError code) {
  auto number = static_cast<std::int64_t>(code);
  return {kCryptoKitErrorDomain, number,
          "The operation couldn’t be completed. (CryptoKit.CryptoKitError error " + std::to_string(number) + ".)"};
}

namespace AES::GCM {

SealedBox::SealedBox(Data nonce, Data ciphertext, Data tag)
    : nonce_(std::move(nonce)), ciphertext_(std::move(ciphertext)), tag_(std::move(tag)) {}

Result<SealedBox> SealedBox::make(const Data& combined) {
  // The minimum is 12 + 16 = 28 bytes, which is a box with empty ciphertext. From 33 bytes, the
  // nonce takes 12, the ciphertext 5 and the tag 16.
  if (combined.size() < kNonceSize + kTagSize) return cryptoKitError(CryptoKitError::incorrectParameterSize);
  auto nonceEnd = combined.begin() + kNonceSize;
  auto tagStart = combined.end() - kTagSize;
  return SealedBox(Data(combined.begin(), nonceEnd), Data(nonceEnd, tagStart), Data(tagStart, combined.end()));
}

std::optional<Data> SealedBox::combined() const {
  // make cuts at a fixed 12 bytes, so a nonce of another length could not be split off again.
  if (nonce_.size() != kNonceSize) return std::nullopt;
  Data bytes = nonce_;
  bytes.insert(bytes.end(), ciphertext_.begin(), ciphertext_.end());
  bytes.insert(bytes.end(), tag_.begin(), tag_.end());
  return bytes;
}

Result<SealedBox> seal(const Data& plaintext, const SymmetricKey& key) {
  if (key.bitCount() != kKeySize * 8) return cryptoKitError(CryptoKitError::incorrectKeySize);
  Data nonce(kNonceSize);
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return cryptoKitError(CryptoKitError::underlyingCoreCryptoError);
  }
  Context context = startContext(Direction::seal, key, nonce);
  Data ciphertext;
  Data tag(kTagSize);
  // The order matters: the tag exists only once finish has succeeded, and the null test must
  // precede each use of the context.
  if (!context || !transform(context.get(), plaintext, ciphertext) || !finish(context.get()) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return cryptoKitError(CryptoKitError::underlyingCoreCryptoError);
  }
  return SealedBox(std::move(nonce), std::move(ciphertext), std::move(tag));
}

Result<Data> open(const SealedBox& box, const SymmetricKey& key) {
  if (key.bitCount() != kKeySize * 8) return cryptoKitError(CryptoKitError::incorrectKeySize);
  // Boxes built from separate parts may have a nonce of another length, which startContext passes
  // on to the cipher; only an empty one is refused.
  if (box.nonce().empty() || box.tag().size() != kTagSize) {
    return cryptoKitError(CryptoKitError::incorrectParameterSize);
  }
  Context context = startContext(Direction::open, key, box.nonce());
  // A copy, because the control call takes a non-const pointer.
  Data tag = box.tag();
  if (!context ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return cryptoKitError(CryptoKitError::underlyingCoreCryptoError);
  }
  Data plaintext;
  if (!transform(context.get(), box.ciphertext(), plaintext)) {
    return cryptoKitError(CryptoKitError::underlyingCoreCryptoError);
  }
  if (!finish(context.get())) {
    // transform has already produced plaintext before the tag is checked, so unauthenticated bytes
    // are wiped and only the error is returned.
    cleanse(plaintext);
    return cryptoKitError(CryptoKitError::authenticationFailure);
  }
  return plaintext;
}

}  // namespace AES::GCM
}  // namespace cryptokit
