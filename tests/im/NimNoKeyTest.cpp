// Without a usable public key every handshake fails with -1, for the rest of
// the process. Its own program, since the key is set up once per process.
#include <gtest/gtest.h>

#include "VeskSettings.h"
#include "im/NimError.h"
#include "im/NimProtocol.h"
#include "imservice/ImTestKey.h"

namespace vesk::im {
namespace {

void expectNoKey() {
  try {
    NimProtocol::makeHandshake(NimProtocol::randomBytes(), {});
    FAIL() << "the handshake was built";
  } catch (const NimException& e) {
    EXPECT_EQ(e.error(), (NimError{"NimProtocol", -1, "RSA 公钥初始化失败"}));
  }
}

TEST(NimNoKey, FailsEveryHandshakeOnceTheKeyFailedToLoad) {
  settings::override("nim_rsa_public_key", "not base64 at all");
  expectNoKey();
  // The failure holds even when a good key turns up later.
  settings::override("nim_rsa_public_key", imtest::TestKey::shared().publicKeyBase64());
  expectNoKey();
}

}  // namespace
}  // namespace vesk::im
