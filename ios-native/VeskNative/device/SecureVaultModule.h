// The JavaScript module "SecureVault": texts sealed with AES-GCM under a
// 256-bit key that lives only in this device's keychain, and opened again.
#pragma once

#include <mutex>
#include <string>

#include "cryptokit/SymmetricKey.h"
#include "foundation/Result.h"
#include "jshost/Module.h"
#include "jshost/Promise.h"

namespace vesk::device {

class SecureVaultModule : public jshost::Module {
 public:
  // Resolves the payload: base64 of nonce, ciphertext and tag.
  void encrypt(std::string plain, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  // Resolves the text, or null; never rejects.
  void decrypt(std::string payload, jshost::PromiseResolve resolve, jshost::PromiseReject reject);

 private:
  void sealNow(const std::string& plain, const jshost::PromiseResolve& resolve, const jshost::PromiseReject& reject);
  jshost::Value openNow(const std::string& payload);
  // Read from the keychain each time, never kept; made on first use.
  foundation::Result<cryptokit::SymmetricKey> loadOrCreateKey();
  foundation::Result<cryptokit::SymmetricKey> createKey();

  std::mutex lock_;
};

}  // namespace vesk::device
