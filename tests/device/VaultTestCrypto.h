// The vault's payload format done with OpenSSL directly, apart from the
// code under test: AES-256-GCM, nonce ‖ ciphertext ‖ tag, base64.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes randomBytes(std::size_t count) {
  Bytes bytes(count);
  RAND_bytes(bytes.data(), static_cast<int>(count));
  return bytes;
}

inline std::string toBase64(const Bytes& bytes) {
  // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock also writes a closing
  // NUL, hence the extra 1. For 28 bytes that is 4 * 10 + 1 = 41; the returned length, 40, leaves
  // the NUL out and the resize drops it.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// For well-formed payloads only.
inline Bytes fromBase64(const std::string& text) {
  Bytes bytes(text.size() / 4 * 3 + 3);
  int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes in its result. "TQ==" decodes to length 3, and
  // taking off 2 leaves the single byte that was encoded.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

// The nonce may have any length the cipher accepts, but openWithOpenSsl splits at 12 bytes, so
// only a 12-byte nonce makes the round trip.
inline Bytes sealWithOpenSsl(const Bytes& key, const Bytes& nonce, const Bytes& plain) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The nonce length has to be set between the two init calls: after the cipher is chosen, and
  // before the nonce is read.
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), nonce.data());
  Bytes out = nonce;
  Bytes cipher(plain.size() + 16);
  int length = 0;
  EVP_EncryptUpdate(context, cipher.data(), &length, plain.data(), static_cast<int>(plain.size()));
  int rest = 0;
  // The tag exists only once the final call has run. GCM adds no padding, so the ciphertext is as
  // long as the plaintext.
  EVP_EncryptFinal_ex(context, cipher.data() + length, &rest);
  cipher.resize(static_cast<std::size_t>(length + rest));
  Bytes tag(16);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(context);
  out.insert(out.end(), cipher.begin(), cipher.end());
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

// Nonce: the first 12 bytes, tag: the last 16.
inline std::optional<Bytes> openWithOpenSsl(const Bytes& key, const Bytes& combined) {
  // 12 bytes of nonce and 16 of tag make 28, the size of a sealed empty text. That opens to empty
  // bytes, which differs from the nullopt given for a failure.
  if (combined.size() < 28) return std::nullopt;
  Bytes nonce(combined.begin(), combined.begin() + 12);
  Bytes cipher(combined.begin() + 12, combined.end() - 16);
  Bytes tag(combined.end() - 16, combined.end());
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), nonce.data());
  Bytes plain(cipher.size() + 16);
  int length = 0;
  // This already writes plaintext, but nothing vouches for it until the final call has checked the
  // tag.
  EVP_DecryptUpdate(context, plain.data(), &length, cipher.data(), static_cast<int>(cipher.size()));
  // The expected tag must be in place before the final call, which compares it with the one
  // computed. A wrong key or a changed byte makes that call fail and the result nullopt.
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  int rest = 0;
  bool verified = EVP_DecryptFinal_ex(context, plain.data() + length, &rest) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!verified) return std::nullopt;
  plain.resize(static_cast<std::size_t>(length + rest));
  return plain;
}

}  // namespace vesk::testing
