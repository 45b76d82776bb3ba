// The CommonCrypto digests against the published values for "abc".
#include <gtest/gtest.h>

#include <string>

#include "commoncrypto/CommonDigest.h"

namespace {

// Writes two lowercase digits per byte, high half first, so 0xba becomes "ba".
std::string hex(const unsigned char* bytes, int count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

TEST(CommonDigest, SHA256AndMD5OfAbc) {
  unsigned char sha[commoncrypto::CC_SHA256_DIGEST_LENGTH];
  unsigned char md5[commoncrypto::CC_MD5_DIGEST_LENGTH];
  // The digest functions return the buffer they were given. Length 3 leaves out the terminating
  // null, and a failed check stops the test before an unfilled buffer is read.
  ASSERT_EQ(commoncrypto::CC_SHA256("abc", 3, sha), sha);
  ASSERT_EQ(commoncrypto::CC_MD5("abc", 3, md5), md5);
  EXPECT_EQ(hex(sha, sizeof sha), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(md5, sizeof md5), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
