#include "commoncrypto/CommonDigest.h"

#include <openssl/evp.h>

namespace commoncrypto {
namespace {

unsigned char* digest(const EVP_MD* type, const void* data, CC_LONG len, unsigned char* md) {
  return EVP_Digest(data, len, md, nullptr, type, nullptr) == 1 ? md : nullptr;
}

}  // namespace

unsigned char* CC_SHA256(const void* data, CC_LONG len, unsigned char* md) {
  return digest(EVP_sha256(), data, len, md);
}

unsigned char* CC_MD5(const void* data, CC_LONG len, unsigned char* md) { return digest(EVP_md5(), data, len, md); }

}  // namespace commoncrypto
