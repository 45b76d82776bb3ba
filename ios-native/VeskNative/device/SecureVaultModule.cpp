/*
 * Seals and opens texts on a background queue, so keychain and cipher work does not hold up the
 * caller. Both directions fetch the key through loadOrCreateKey, which reads the keychain under
 * the lock and makes a key when there is no usable one. They report trouble differently: sealing
 * rejects with E_VAULT, while opening turns a failure into null. Key bytes and opened plaintext
 * held in local buffers are wiped once they have been used.
 */
#include "device/SecureVaultModule.h"

#include <string_view>

#include "cryptokit/AES.h"
#include "dispatch/Dispatch.h"
#include "foundation/Base64.h"
#include "foundation/Text.h"
#include "jshost/Registry.h"
#include "security/SecItem.h"

namespace vesk::device {
namespace {

using foundation::Data;
using foundation::Error;

constexpr const char* kDomain = "SecureVault";
constexpr const char* kService = "com.mr3t.dadezuv.vault";
constexpr const char* kAccount = "dledhx_vgx764_tsr_z0";
constexpr std::size_t kKeySize = 32;
// A sealed empty text is exactly this long: 28 bytes with GCM's usual 12-byte nonce and 16-byte
// tag. Anything shorter cannot be a payload.
constexpr std::size_t kShortestPayload = cryptokit::AES::GCM::kNonceSize + cryptokit::AES::GCM::kTagSize;

// Reading and deleting both start from this query, and createKey adds its item with the same
// class, service and account. If these differed, a stored key would not be found again.
security::ItemQuery keyQuery() {
  return {.itemClass = security::ItemClass::genericPassword, .service = kService, .account = kAccount};
}

Error keychainError(security::OSStatus status, std::string_view what) {
  return {kDomain, status, std::string(what) + " (" + std::to_string(status) + ")"};
}

Data bytesOf(const std::string& text) { return Data(text.begin(), text.end()); }

}  // namespace

void SecureVaultModule::encrypt(std::string plain, jshost::PromiseResolve resolve, jshost::PromiseReject reject) {
  // The shared pointer keeps the module and its mutex alive until the queued block has run.
  auto self = std::static_pointer_cast<SecureVaultModule>(shared_from_this());
  dispatch::globalQueue(dispatch::QoS::userInitiated)->async([self, plain = std::move(plain), resolve, reject] {
    self->sealNow(plain, resolve, reject);
  });
}

void SecureVaultModule::decrypt(std::string payload, jshost::PromiseResolve resolve, jshost::PromiseReject) {
  auto self = std::static_pointer_cast<SecureVaultModule>(shared_from_this());
  dispatch::globalQueue(dispatch::QoS::userInitiated)->async([self, payload = std::move(payload), resolve] {
    resolve(self->openNow(payload));
  });
}

void SecureVaultModule::sealNow(const std::string& plain, const jshost::PromiseResolve& resolve,
                                const jshost::PromiseReject& reject) {
  auto key = loadOrCreateKey();
  if (!key) {
    reject("E_VAULT", key.error().description, key.error());
    return;
  }
  auto box = cryptokit::AES::GCM::seal(bytesOf(plain), key.value());
  if (!box) {
    reject("E_VAULT", box.error().description, box.error());
    return;
  }
  auto combined = box.value().combined();
  if (!combined) {
    reject("E_VAULT", "AES-GCM combined payload unavailable");
    return;
  }
  resolve(foundation::base64EncodedString(*combined));
}

jshost::Value SecureVaultModule::openNow(const std::string& payload) {
  auto bytes = foundation::dataFromBase64Encoded(payload);
  // Malformed input ends here, before the keychain is touched, so it cannot cause a key to be
  // made.
  if (!bytes || bytes->size() < kShortestPayload) return nullptr;
  auto key = loadOrCreateKey();
  if (!key) return nullptr;
  auto box = cryptokit::AES::GCM::SealedBox::make(*bytes);
  if (!box) return nullptr;
  // Opening verifies the tag, so a payload that was altered or sealed under another key yields no
  // text at all.
  auto plain = cryptokit::AES::GCM::open(box.value(), key.value());
  if (!plain) return nullptr;
  // The text must be built before the next line wipes the bytes it is read from.
  auto text = foundation::stringFromUTF8Data(plain.value());
  cryptokit::cleanse(plain.value());
  // Bytes that decrypt but are not valid UTF-8 give an empty string, so null is kept for payloads
  // that could not be opened.
  return text ? jshost::Value(std::move(*text)) : jshost::Value("");
}

foundation::Result<cryptokit::SymmetricKey> SecureVaultModule::loadOrCreateKey() {
  // Held across both the read and the creation. Otherwise two first calls could each make a key,
  // and the later one would delete the key the earlier had just sealed with. createKey must not
  // lock again, as this mutex is not recursive.
  std::lock_guard guard(lock_);
  security::ItemQuery query = keyQuery();
  query.returnData = true;
  query.matchLimit = security::MatchLimit::one;
  Data stored;
  security::OSStatus status = security::SecItemCopyMatching(query, &stored);
  // An item of any other length falls through and is replaced, since it cannot serve as a 256-bit
  // key.
  if (status == security::errSecSuccess && stored.size() == kKeySize) return cryptokit::SymmetricKey(std::move(stored));
  cryptokit::cleanse(stored);
  // Only a missing or unusable item is replaced: a keychain that cannot be
  // read now may still hold the key that earlier payloads need.
  if (status != security::errSecSuccess && status != security::errSecItemNotFound) {
    return keychainError(status, "Keychain read failed");
  }
  return createKey();
}

// Under the lock: draw, delete every match, add.
foundation::Result<cryptokit::SymmetricKey> SecureVaultModule::createKey() {
  Data fresh(kKeySize);
  // Drawn before the delete, so a failure here leaves the keychain as it was.
  security::OSStatus status = security::SecRandomCopyBytes(fresh.size(), fresh.data());
  if (status != security::errSecSuccess) {
    cryptokit::cleanse(fresh);
    return Error{kDomain, status, "Failed to generate vault key"};
  }
  security::ItemQuery every = keyQuery();
  // A match left behind would make the add below fail as a duplicate.
  every.matchLimit = security::MatchLimit::all;
  security::SecItemDelete(every);
  // The item is readable once the device has been unlocked after a restart, even if it is locked
  // again, and it does not move to another device. Payloads therefore open only where they were
  // sealed.
  security::ItemAttributes item{.itemClass = security::ItemClass::genericPassword,
                                .service = kService,
                                .account = kAccount,
                                .valueData = fresh,
                                .accessible = security::Accessibility::afterFirstUnlockThisDeviceOnly};
  status = security::SecItemAdd(item);
  cryptokit::cleanse(item.valueData);
  // A key that was not stored is never handed out, because nothing sealed with it could be opened
  // by a later call.
  if (status != security::errSecSuccess) {
    cryptokit::cleanse(fresh);
    return keychainError(status, "Keychain store failed");
  }
  return cryptokit::SymmetricKey(std::move(fresh));
}

namespace {

const jshost::Binder kBinding{{
    .className = "SecureVaultModule",
    .create = [] { return std::make_shared<SecureVaultModule>(); },
    .methods =
        {
            jshost::method("encrypt:resolver:rejecter:", &SecureVaultModule::encrypt),
            jshost::method("decrypt:resolver:rejecter:", &SecureVaultModule::decrypt),
        },
}};

}  // namespace
}  // namespace vesk::device
