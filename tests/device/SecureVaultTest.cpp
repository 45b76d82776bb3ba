#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "BridgeHarness.h"
#include "TempFolder.h"
#include "VaultTestCrypto.h"
#include "foundation/FoundationStandIn.h"
#include "security/SecurityStandIn.h"

namespace {

namespace fs = std::filesystem;
using jshost::PromiseOutcome;
using jshost::Value;
using security::ItemAttributes;
using security::ItemClass;
using security::standin::Operation;
using vesk::testing::BridgeHarness;
using vesk::testing::Bytes;
using vesk::testing::bytesOf;
using vesk::testing::fromBase64;
using vesk::testing::openWithOpenSsl;
using vesk::testing::randomBytes;
using vesk::testing::sealWithOpenSsl;
using vesk::testing::TempFolder;
using vesk::testing::toBase64;

constexpr const char* kService = "com.mr3t.dadezuv.vault";
constexpr const char* kAccount = "dledhx_vgx764_tsr_z0";

// A file that cannot be opened reads as empty text, with no failure reported.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses lstat so that a link reports its own mode and not that of its target. The mask keeps the
// special bits as well, so a sticky or set-id bit would fail the comparison.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class VaultTest : public ::testing::Test {
 protected:
  // Runs after the bridge member has been built but before the first call, so the container root
  // is in place by the time the vault needs its key.
  void SetUp() override {
    foundation::standin::setContainerRoot(container_.path().string());
    security::standin::setKeychainFolder("");
    security::standin::clearFailures();
  }
  void TearDown() override {
    // A failure that was armed but never used up would otherwise hit the first matching operation
    // of a later test.
    security::standin::clearFailures();
    foundation::standin::setContainerRoot("");
  }

  PromiseOutcome encrypt(const std::string& plain) { return host_.await("SecureVault", "encrypt", {plain}); }
  // On a rejection this marks the test as failed and returns empty text, so the test goes on
  // running.
  std::string sealed(const std::string& plain) {
    PromiseOutcome outcome = encrypt(plain);
    EXPECT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
    return outcome.resolved ? outcome.value.asString() : std::string();
  }
  Value decrypt(const std::string& payload) {
    PromiseOutcome outcome = host_.await("SecureVault", "decrypt", {payload});
    EXPECT_TRUE(outcome.resolved) << "decrypt never rejects: " << outcome.code;
    return outcome.value;
  }
  void expectRejected(const PromiseOutcome& outcome, const std::string& message, std::int64_t code) {
    EXPECT_FALSE(outcome.resolved);
    EXPECT_EQ(outcome.code, "E_VAULT");
    EXPECT_EQ(outcome.message, message);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->domain, "SecureVault");
    EXPECT_EQ(outcome.error->code, code);
  }

  std::vector<ItemAttributes> items() const { return security::standin::items(); }
  // Also checks that there is exactly one item, so each use confirms that no second key was added.
  Bytes storedKey() const {
    auto all = items();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Bytes() : all.front().valueData;
  }
  // Puts a key in place under the vault's own service and account. It must come before the first
  // vault call, or that call makes a key itself.
  void plantKey(const Bytes& key) const {
    security::standin::plantItem({.service = kService, .account = kAccount, .valueData = key});
  }
  fs::path folder() const { return container_.path() / "Keychains"; }
  fs::path itemFile() const { return security::standin::itemFilePath(ItemClass::genericPassword, kService, kAccount); }

  // Declared before the bridge and therefore destroyed after it, so the folder exists for as long
  // as the bridge does.
  TempFolder container_;
  BridgeHarness host_;
};

// A payload has 28 bytes besides the text, a 12-byte nonce and a 16-byte tag, and Base64 turns
// each started group of 3 bytes into 4 characters. "hello" gives 33 bytes, 11 groups and 44
// characters; empty text gives 28 bytes, 10 groups and 40.
std::size_t payloadLength(std::size_t plainBytes) { return 4 * ((28 + plainBytes + 2) / 3); }

TEST_F(VaultTest, TextsComeBackAndEveryPayloadHasItsOwnNonce) {
  const std::string texts[] = {"", "hello", "表情😀中文", std::string(64 * 1024, 'v')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    std::string first = sealed(text);
    std::string second = sealed(text);
    EXPECT_EQ(first.size(), payloadLength(text.size()));
    // The same text sealed twice must differ. Under one key, a repeated nonce would break the
    // protection that AES-GCM gives.
    EXPECT_NE(first, second);
    EXPECT_EQ(decrypt(first).asString(), text);
    EXPECT_EQ(decrypt(second).asString(), text);
  }
  EXPECT_EQ(sealed("").size(), 40u);
}

TEST_F(VaultTest, DecryptAnswersNullForAnythingButAnAuthenticPayload) {
  const std::string payload = sealed("a secret text");
  const Bytes bytes = fromBase64(payload);
  // Changes a single bit. Index 0 lies in the nonce, 12 is the first ciphertext byte, and the last
  // byte belongs to the tag, so each part is shown to be authenticated.
  auto flipped = [&](std::size_t at) {
    Bytes changed = bytes;
    changed[at] ^= 0x01;
    return toBase64(changed);
  };
  std::string unpadded = sealed("pad");  // 31 bytes: one "="
  ASSERT_TRUE(unpadded.ends_with("="));
  unpadded.pop_back();
  // Correct in form and length, but sealed under a random key, so only the tag check can refuse
  // it.
  std::string foreign = toBase64(sealWithOpenSsl(randomBytes(32), randomBytes(12), bytesOf("a secret text")));
  std::string outside = payload;
  outside[5] = '*';

  struct Case {
    const char* what;
    std::string payload;
  };
  // The blank and the line break show that decoding is strict and does not skip white space. 27
  // bytes are one short of the smallest payload, a nonce and a tag with no text between them.
  const Case cases[] = {
      {"nonce bit", flipped(0)},
      {"ciphertext bit", flipped(12)},
      {"tag bit", flipped(bytes.size() - 1)},
      {"blank inside", payload.substr(0, 8) + " " + payload.substr(8)},
      {"line break inside", payload.substr(0, 8) + "\n" + payload.substr(8)},
      {"missing padding", unpadded},
      {"outside the alphabet", outside},
      {"27 bytes", toBase64(randomBytes(27))},
      {"empty", ""},
      {"another key", foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(decrypt(c.payload).isNull());
  }
  // Sealed under the vault's own key, so it is authentic, but the byte 0xFF never occurs in UTF-8.
  // The answer is then empty text and not null, which is kept for payloads that fail to open.
  std::string notText = toBase64(sealWithOpenSsl(storedKey(), randomBytes(12), Bytes(5, 0xFF)));
  EXPECT_EQ(decrypt(notText).asString(), "");
}

// Sealing and opening are each checked against OpenSSL. A test that only went through the vault
// both ways would still pass if both sides agreed on a wrong layout.
TEST_F(VaultTest, PayloadIsNonceThenCiphertextThenTag) {
  const Bytes key = randomBytes(32);
  plantKey(key);
  const Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(decrypt(toBase64(sealWithOpenSsl(key, nonce, bytesOf("sealed outside")))).asString(), "sealed outside");

  auto opened = openWithOpenSsl(key, fromBase64(sealed("sealed inside")));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "sealed inside");
}

TEST_F(VaultTest, FirstCallMakesOneKeyItemAndLaterCallsReuseIt) {
  // 40 bytes are long enough to be a payload, so the call gets as far as needing the key.
  // Decrypting alone is therefore enough to create it.
  EXPECT_TRUE(decrypt(toBase64(randomBytes(40))).isNull());  // a fresh device: the key is made
  auto made = items();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].itemClass, ItemClass::genericPassword);
  EXPECT_EQ(made[0].service, kService);
  EXPECT_EQ(made[0].account, kAccount);
  EXPECT_EQ(made[0].accessible, security::Accessibility::afterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(made[0].valueData.size(), 32u);

  std::string payload = sealed("kept");
  EXPECT_EQ(decrypt(payload).asString(), "kept");
  // Neither sealing nor opening may rewrite the key, or payloads sealed earlier would be lost.
  EXPECT_EQ(storedKey(), made[0].valueData);
}

TEST_F(VaultTest, KeyDeletedFromOutsideIsReplacedAndOldPayloadsAreLost) {
  const std::string old = sealed("before");
  const Bytes oldKey = storedKey();
  // The bridge has already used this key, so a copy kept in memory would still open the old
  // payload. The null below shows that the key is read from the keychain again.
  ASSERT_TRUE(security::standin::deleteItem(ItemClass::genericPassword, kService, kAccount));

  EXPECT_TRUE(decrypt(old).isNull());
  const Bytes newKey = storedKey();
  EXPECT_NE(newKey, oldKey);
  auto opened = openWithOpenSsl(newKey, fromBase64(sealed("after")));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "after");
}

// A key must have 32 bytes. An item of 31 is overwritten and not reported as an error, and what
// the vault seals next opens under the new key.
TEST_F(VaultTest, ItemOfTheWrongLengthIsReplaced) {
  plantKey(randomBytes(31));
  std::string payload = sealed("new key");
  EXPECT_EQ(storedKey().size(), 32u);
  EXPECT_EQ(decrypt(payload).asString(), "new key");
}

TEST_F(VaultTest, RestartedBridgeOpensWhatTheFirstSealed) {
  const std::string payload = sealed("across a restart");
  // A second bridge on the same container shares nothing with the first but the stored item, as
  // after a restart of the app.
  BridgeHarness restarted;
  PromiseOutcome outcome = restarted.await("SecureVault", "decrypt", {payload});
  EXPECT_EQ(outcome.value.asString(), "across a restart");
}

TEST_F(VaultTest, FailedRandomDrawRejectsAndDecryptGivesNull) {
  security::standin::failNext(Operation::randomBytes, -1);
  expectRejected(encrypt("x"), "Failed to generate vault key", -1);
  security::standin::failNext(Operation::randomBytes, -1);
  EXPECT_TRUE(decrypt(toBase64(randomBytes(40))).isNull());
  // A key is stored only after a successful draw, so neither failed call leaves an item behind.
  EXPECT_TRUE(items().empty());
}

// When the new key cannot be stored, encrypt has to reject. Text sealed under a key that was not
// saved could never be opened again.
TEST_F(VaultTest, FailedAddLeavesNoItemAndTheNextCallMakesOne) {
  security::standin::failNext(Operation::add, -34018);
  expectRejected(encrypt("x"), "Keychain store failed (-34018)", -34018);
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(decrypt(sealed("x")).asString(), "x");
  EXPECT_EQ(items().size(), 1u);
}

// Only an item that is absent or of the wrong length may be replaced. If a read error counted as
// absent, a new key would overwrite the old one and every earlier payload would be lost.
TEST_F(VaultTest, UnreadableKeyIsNeitherTreatedAsMissingNorReplaced) {
  const std::string payload = sealed("guarded");
  const std::string before = fileBytes(itemFile());

  security::standin::failNext(Operation::copyMatching, -25308);
  expectRejected(encrypt("x"), "Keychain read failed (-25308)", -25308);
  security::standin::failNext(Operation::copyMatching, -25308);
  EXPECT_TRUE(decrypt(payload).isNull());
  EXPECT_EQ(fileBytes(itemFile()), before);

  // Cuts the item's file off in the middle of its JSON, so this time the read fails on the content
  // and not through an armed failure.
  std::ofstream(itemFile(), std::ios::binary | std::ios::trunc) << "{\"class\":";
  expectRejected(encrypt("x"), "Keychain read failed (-26275)", -26275);
  EXPECT_TRUE(decrypt(payload).isNull());
  EXPECT_EQ(fileBytes(itemFile()), "{\"class\":");
}

TEST_F(VaultTest, StoreIsPrivateWhateverTheUmaskAndLeavesNoTemporaryFile) {
  // With a umask of 0 the modes are exactly those the store asks for. A usual umask could hide a
  // mode that is too wide. The helper only records failures, so the old value is restored even if
  // sealing fails.
  mode_t previous = ::umask(0);
  sealed("x");
  ::umask(previous);
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(itemFile()), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
  // The item's own file must be the only entry, so a temporary file left from writing would fail
  // this.
  EXPECT_THAT(names, ::testing::ElementsAre(fs::path(itemFile()).filename().string()));
}

// The folder exists with mode 0777 before the store first uses it, so setting the mode at creation
// would not be enough.
TEST_F(VaultTest, WiderFolderIsNarrowed) {
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::all);
  sealed("x");
  EXPECT_EQ(modeOf(folder()), 0700u);
}

TEST_F(VaultTest, LinksAtTheFolderOrTheItemAreNotFollowed) {
  TempFolder elsewhere;
  // The link leads to a real, empty folder, so following it would work and leave a file there.
  // Encrypt has to fail and that folder has to stay empty.
  fs::create_directory_symlink(elsewhere.path(), folder());
  expectRejected(encrypt("x"), "Keychain read failed (-36)", -36);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // Removes the link and not its target, so the next call can create a proper folder.
  fs::remove(folder());
  sealed("x");
  const std::string content = fileBytes(itemFile());
  // The target holds a complete, valid item, so the read would succeed if the link were followed.
  // Being a link is the only thing left to refuse.
  const std::string target = elsewhere.write("item", content);
  fs::remove(itemFile());
  fs::create_symlink(target, itemFile());
  expectRejected(encrypt("x"), "Keychain read failed (-36)", -36);
  // The link must not be replaced by a new item either: a refused read counts as an error, not as
  // a missing key.
  EXPECT_TRUE(fs::is_symlink(itemFile()));
  EXPECT_EQ(fileBytes(target), content);
}

TEST_F(VaultTest, SimultaneousFirstCallsMakeOneKey) {
  std::vector<std::shared_ptr<vesk::testing::PendingPromise>> calls;
  // All 16 calls are started before the first is awaited, so they meet while no key exists yet.
  for (int i = 0; i < 16; ++i) calls.push_back(host_.call("SecureVault", "encrypt", {"call " + std::to_string(i)}));
  for (int i = 0; i < 16; ++i) {
    auto outcome = host_.await(calls[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(outcome && outcome->resolved);
    // If two calls had each made a key, the text sealed under the one that was overwritten would
    // come back as null here.
    EXPECT_EQ(decrypt(outcome->value.asString()).asString(), "call " + std::to_string(i));
  }
  EXPECT_EQ(items().size(), 1u);
}

}  // namespace
