/*
 * Holds key bytes and overwrites them when a key is destroyed, replaced or moved from, with every
 * path going through cleanse.
 */
#include "cryptokit/SymmetricKey.h"

#include <openssl/crypto.h>

#include <utility>

namespace cryptokit {

void cleanse(foundation::Data& bytes) {
  // Overwriting must precede clear, which drops the size; OPENSSL_cleanse is not optimised away.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

SymmetricKey::SymmetricKey(foundation::Data&& bytes) : bytes_(std::move(bytes)) { cleanse(bytes); }

SymmetricKey::~SymmetricKey() { cleanse(bytes_); }

SymmetricKey::SymmetricKey(SymmetricKey&& other) noexcept : bytes_(std::move(other.bytes_)) { cleanse(other.bytes_); }

SymmetricKey& SymmetricKey::operator=(SymmetricKey&& other) noexcept {
  // Self-assignment would otherwise wipe the key.
  if (this != &other) {
    cleanse(bytes_);
    bytes_ = std::move(other.bytes_);
    cleanse(other.bytes_);
  }
  return *this;
}

}  // namespace cryptokit
