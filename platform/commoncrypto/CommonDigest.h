// Stand-in for CommonCrypto's one-shot digests, over OpenSSL. Each writes its
// digest into `md` (room for the digest length) and answers `md`; thread-safe.
#pragma once

#include <cstdint>

namespace commoncrypto {

using CC_LONG = std::uint32_t;

inline constexpr int CC_SHA256_DIGEST_LENGTH = 32;
inline constexpr int CC_MD5_DIGEST_LENGTH = 16;

unsigned char* CC_SHA256(const void* data, CC_LONG len, unsigned char* md);
unsigned char* CC_MD5(const void* data, CC_LONG len, unsigned char* md);

}  // namespace commoncrypto
