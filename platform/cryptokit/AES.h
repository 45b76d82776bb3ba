// Stand-in for CryptoKit's AES.GCM over OpenSSL's EVP_aes_256_gcm: 256-bit
// keys, 12-byte nonces and 16-byte tags, no additional data. Failures are
// CryptoKit errors (domain "CryptoKit.CryptoKitError"). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "cryptokit/SymmetricKey.h"
#include "foundation/Data.h"
#include "foundation/Result.h"

namespace cryptokit {

inline constexpr const char* kCryptoKitErrorDomain = "CryptoKit.CryptoKitError";

enum class CryptoKitError : std::int64_t {
  incorrectKeySize = 0,
  incorrectParameterSize = 1,
  authenticationFailure = 2,
  underlyingCoreCryptoError = 3,
};

foundation::Error cryptoKitError(CryptoKitError code);

namespace AES::GCM {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

class SealedBox {
 public:
  // SealedBox(combined:): nonce (12 bytes), ciphertext, tag (16 bytes).
  // Shorter data is an incorrect parameter size.
  static foundation::Result<SealedBox> make(const foundation::Data& combined);
  SealedBox(foundation::Data nonce, foundation::Data ciphertext, foundation::Data tag);

  const foundation::Data& nonce() const { return nonce_; }
  const foundation::Data& ciphertext() const { return ciphertext_; }
  const foundation::Data& tag() const { return tag_; }
  // Nonce, ciphertext and tag; none unless the nonce is the standard 12 bytes.
  std::optional<foundation::Data> combined() const;

 private:
  foundation::Data nonce_;
  foundation::Data ciphertext_;
  foundation::Data tag_;
};

// Under a fresh random nonce.
foundation::Result<SealedBox> seal(const foundation::Data& plaintext, const SymmetricKey& key);
// Fails with authenticationFailure when the tag does not verify.
foundation::Result<foundation::Data> open(const SealedBox& box, const SymmetricKey& key);

}  // namespace AES::GCM
}  // namespace cryptokit
