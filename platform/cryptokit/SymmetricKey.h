// Stand-in for CryptoKit's SymmetricKey: key bytes that are wiped when the
// key goes away and that nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/Data.h"

namespace cryptokit {

class SymmetricKey {
 public:
  // Takes the bytes; the caller's copy is wiped as well.
  explicit SymmetricKey(foundation::Data&& bytes);
  ~SymmetricKey();
  SymmetricKey(SymmetricKey&& other) noexcept;
  SymmetricKey& operator=(SymmetricKey&& other) noexcept;
  SymmetricKey(const SymmetricKey&) = delete;
  SymmetricKey& operator=(const SymmetricKey&) = delete;

  std::size_t bitCount() const { return bytes_.size() * 8; }
  // For the ciphers of this folder.
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  foundation::Data bytes_;
};

// Wipes bytes that held key material.
void cleanse(foundation::Data& bytes);

}  // namespace cryptokit
