// Test controls of the Security stand-in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "security/SecItem.h"

namespace security::standin {

// The folder of the item files; empty restores "Keychains" under the
// container's root.
void setKeychainFolder(const std::string& path);
std::string keychainFolder();

enum class Operation { copyMatching, add, randomBytes };
// The next call of that operation answers `status` and does nothing else.
void failNext(Operation operation, OSStatus status);
// Forgets failures not yet used.
void clearFailures();

// Every item held, in no particular order; files that cannot be read or
// parsed are left out.
std::vector<ItemAttributes> items();
// Writes the item as it is, replacing one of the same class, service and
// account: data of any length, as another program could.
void plantItem(const ItemAttributes& item);
// The file that holds (or would hold) the item.
std::string itemFilePath(ItemClass itemClass, const std::string& service, const std::string& account);
// Deletes the item as another program could; true when there was one.
bool deleteItem(ItemClass itemClass, const std::string& service, const std::string& account);

}  // namespace security::standin
