/*
 * Plays the server's side of the handshake with an RSA key pair made for this process.
 * TestKeyEnvironment publishes the public half through a setting, and readHandshake opens what a
 * client encrypted with it, using the same pair from TestKey::shared(). It cuts one frame off the
 * clear bytes, checks the layout step by step and joins the decrypted blocks into a payload that
 * holds the link key and perhaps an inner frame.
 */
#include "imservice/ImTestKey.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "VeskSettings.h"

namespace vesk::imtest {
namespace {

constexpr std::size_t kBlockBytes = 128;
// PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte block carries at most 128 - 11 = 117.
constexpr std::size_t kChunkBytes = 117;
constexpr std::size_t kReservedBytes = 4;
constexpr std::size_t kKeyBytes = 16;

}  // namespace

struct TestKey::Pair {
  EVP_PKEY* key = nullptr;
  ~Pair() { EVP_PKEY_free(key); }
};

const TestKey& TestKey::shared() {
  static const TestKey* key = new TestKey();  // lives for the process
  return *key;
}

TestKey::TestKey() : pair_(std::make_shared<Pair>()) {
  pair_->key = EVP_RSA_gen(1024);
  if (!pair_->key) throw std::runtime_error("RSA key generation failed");
  // The first call only measures. The second writes and moves the pointer it is given past the
  // output, hence the separate cursor.
  int size = i2d_PUBKEY(pair_->key, nullptr);
  publicKeyDer_.resize(static_cast<std::size_t>(size));
  unsigned char* cursor = publicKeyDer_.data();
  i2d_PUBKEY(pair_->key, &cursor);
  publicKeyBase64_ = base64(publicKeyDer_);
}

std::optional<Bytes> TestKey::decryptBlock(ByteView block) const {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(pair_->key, nullptr);
  Bytes out(kBlockBytes);
  // Holds the room in out before the call and the real length after it, to which out is then cut.
  std::size_t size = out.size();
  bool ok = context && EVP_PKEY_decrypt_init(context) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(context, out.data(), &size, block.data(), block.size()) == 1;
  EVP_PKEY_CTX_free(context);
  if (!ok) return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<Handshake> readHandshake(ByteView received, std::size_t& consumed) {
  auto length = readVarint(received);
  if (!length || received.size() < length->size + length->value) return std::nullopt;
  Handshake handshake;
  // Set before the checks, so the caller can skip the frame even when it turns out malformed.
  handshake.frameSize = consumed = length->size + length->value;
  auto frame = decodeFrame(received.first(handshake.frameSize));
  // Returns a copy with the fields filled so far, so a test can still look at the sizes or payload
  // of a bad handshake.
  auto fail = [&](std::string problem) {
    handshake.problem = std::move(problem);
    return handshake;
  };
  if (!frame) return fail("malformed frame");
  if (frame->serviceId != 1 || frame->commandId != 1 || frame->serial != 0 || frame->tag != 0) {
    return fail("not a handshake frame (1/1, serial 0, tag 0)");
  }
  const Bytes& body = frame->body;
  // One block makes a body of 132 bytes, two make 260. A body without a block is refused.
  if (body.size() < kReservedBytes + kBlockBytes || (body.size() - kReservedBytes) % kBlockBytes != 0) {
    return fail("body is not 4 bytes + k x 128");
  }
  if (body[0] || body[1] || body[2] || body[3]) return fail("reserved bytes are not zero");
  for (std::size_t at = kReservedBytes; at < body.size(); at += kBlockBytes) {
    auto chunk = TestKey::shared().decryptBlock(ByteView(body).subspan(at, kBlockBytes));
    if (!chunk) return fail("an RSA block does not decrypt");
    handshake.chunkSizes.push_back(chunk->size());
    handshake.payload.insert(handshake.payload.end(), chunk->begin(), chunk->end());
  }
  // All chunks but the last must be full: a payload of 167 bytes has to come as 117 + 50.
  for (std::size_t i = 0; i + 1 < handshake.chunkSizes.size(); ++i) {
    if (handshake.chunkSizes[i] != kChunkBytes) return fail("a chunk before the last is not 117 bytes");
  }
  const Bytes& payload = handshake.payload;
  // The first byte is the key's length and must be 16, the key follows, and the rest is the inner
  // frame. A payload of 167 bytes leaves 150 for it; one of 17 leaves none, which is allowed.
  if (payload.size() < 1 + kKeyBytes || payload[0] != kKeyBytes) return fail("payload does not start with the key");
  handshake.key.assign(payload.begin() + 1, payload.begin() + 1 + kKeyBytes);
  handshake.innerFrame.assign(payload.begin() + 1 + kKeyBytes, payload.end());
  if (!handshake.innerFrame.empty()) {
    handshake.inner = decodeFrame(handshake.innerFrame);
    if (!handshake.inner) return fail("inner frame does not decode");
  }
  return handshake;
}

void TestKeyEnvironment::SetUp() {
  settings::override("nim_rsa_public_key", TestKey::shared().publicKeyBase64());
}

::testing::Environment* registerTestKeyEnvironment() {
  // The static runs its initializer once, however often this is called. GoogleTest owns the
  // environment and deletes it.
  static ::testing::Environment* environment = ::testing::AddGlobalTestEnvironment(new TestKeyEnvironment);
  return environment;
}

}  // namespace vesk::imtest
