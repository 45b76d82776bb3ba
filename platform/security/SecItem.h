// Stand-in for the Security framework's keychain items and random bytes.
//
// Items live in a file store: the folder "Keychains" under the container's
// root (mode 0700), one file per item (mode 0600) named by the hex SHA-256
// of its class, service and account, holding its attributes and its data.
// The folder is refused when it is a link or belongs to another user; wider
// permissions are narrowed. An add is durable before it succeeds: the item
// is written to a new temporary file, synced, moved into place without
// replacing anything, and the folder is synced. Items are not encrypted at
// rest, and the accessibility is recorded but means nothing on Linux.
//
// An item that cannot be read answers errSecIO and one that cannot be
// parsed errSecDecode; neither is "not found", and the file is left alone.
// Every call is synchronous and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Data.h"

namespace security {

using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecDecode = -26275;
inline constexpr OSStatus errSecParam = -50;

enum class ItemClass { genericPassword };

enum class Accessibility { afterFirstUnlockThisDeviceOnly };

enum class MatchLimit { one, all };

// What a query matches: class, service and account.
struct ItemQuery {
  ItemClass itemClass = ItemClass::genericPassword;
  std::string service;
  std::string account;
  bool returnData = false;
  MatchLimit matchLimit = MatchLimit::one;
};

struct ItemAttributes {
  ItemClass itemClass = ItemClass::genericPassword;
  std::string service;
  std::string account;
  foundation::Data valueData;
  Accessibility accessible = Accessibility::afterFirstUnlockThisDeviceOnly;
};

// errSecSuccess with the item's data in `result` when the query asks for
// data, errSecItemNotFound, or the failure.
OSStatus SecItemCopyMatching(const ItemQuery& query, foundation::Data* result);
// errSecDuplicateItem when the item exists; empty service and account is errSecParam.
OSStatus SecItemAdd(const ItemAttributes& attributes);
// Deletes the matching item; errSecItemNotFound when there is none.
OSStatus SecItemDelete(const ItemQuery& query);

// Fills `bytes` from the system's secure random generator (OpenSSL's);
// errSecSuccess or the failure.
OSStatus SecRandomCopyBytes(std::size_t count, std::uint8_t* bytes);

}  // namespace security
