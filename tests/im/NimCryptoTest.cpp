// RC4 against the published vectors and OpenSSL, RSA block counts decrypted
// by the test service, the handshake frame and the SubjectPublicKeyInfo strip.
#include <gtest/gtest.h>

#include <random>

#include "im/NimError.h"
#include "im/NimProtocol.h"
#include "imservice/ImTestKey.h"

namespace vesk::im {
namespace {

namespace P = NimProtocol;
using imtest::Bytes;
using imtest::fromHex;
using imtest::toHex;

// The initialiser registers the environment before the tests run. The tests below decrypt with
// TestKey::shared(), which works only if the code under test encrypts to that same key.
static auto* const kKeyEnvironment = imtest::registerTestKeyEnvironment();

TEST(NimRc4, MatchesThePublishedVectors) {
  // RC4 adds no padding, so each cipher text is as long as its plain text. Each row gets a stream
  // of its own because applying one moves its state on.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"},
  };
  for (const auto& [key, plain, cipher] : cases) {
    P::Rc4Stream stream(P::view(key));
    EXPECT_EQ(toHex(stream.apply(P::view(plain))), cipher) << key;
  }
}

TEST(NimRc4, MatchesOpenSslAcrossArbitraryCuts) {
  // The fixed seed makes every run cut the message at the same places.
  std::mt19937 random(7);
  const Bytes key = imtest::garbage(16, 1);
  const Bytes message = imtest::garbage(20000, 2);
  imtest::Rc4 reference(key);
  const Bytes expected = reference.apply(message);

  // One stream serves all pieces. Its state must carry over from call to call, since starting
  // again for a piece would repeat the keystream from its beginning.
  P::Rc4Stream stream(key);
  Bytes produced;
  for (std::size_t at = 0; at < message.size();) {
    // An empty piece must give no output and leave the state alone. The loop then stays at the
    // same place and draws again.
    std::size_t piece = std::min<std::size_t>(random() % 700, message.size() - at);  // 0 included
    Bytes out = stream.apply(imtest::ByteView(message).subspan(at, piece));
    EXPECT_EQ(out.size(), piece);
    produced.insert(produced.end(), out.begin(), out.end());
    at += piece;
  }
  EXPECT_EQ(produced, expected);
}

TEST(NimRc4, DecryptsWhatTheOtherSideEncrypted) {
  const Bytes key = P::randomBytes();
  // RC4 encrypts and decrypts with the same XOR, so two streams with one key undo each other as
  // long as both have processed the same number of bytes.
  P::Rc4Stream encryptor(key), decryptor(key);
  Bytes message = imtest::bytesOf("frame after frame");
  Bytes cipher = encryptor.apply(message);
  EXPECT_NE(cipher, message);
  decryptor.applyInPlace(cipher);
  EXPECT_EQ(cipher, message);
}

TEST(NimRandom, DrawsFreshKeys) {
  Bytes first = P::randomBytes(), second = P::randomBytes();
  EXPECT_EQ(first.size(), 16u);
  // Two draws of 16 random bytes can in theory be equal, but the chance is 1 in 2^128.
  EXPECT_NE(first, second);
}

TEST(NimRsa, CutsThePayloadInto117ByteChunksOfOneBlockEach) {
  // The block count is the payload size divided by 117, rounded up: 234 fills two blocks and 235
  // needs a third. An empty payload gives no block at all. PKCS #1 v1.5 padding takes at least 11
  // of a block's 128 bytes, which leaves 117.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 1}, {17, 1}, {117, 1}, {118, 2},
                                                       {234, 2}, {235, 3}, {500, 5}};
  for (const auto& [payloadSize, blocks] : cases) {
    const Bytes payload = imtest::garbage(payloadSize, static_cast<std::uint32_t>(payloadSize));
    const Bytes encrypted = P::encryptHandshakePayload(payload);
    ASSERT_EQ(encrypted.size(), blocks * 128) << payloadSize;
    Bytes decrypted;
    for (std::size_t at = 0; at < encrypted.size(); at += 128) {
      auto chunk = imtest::TestKey::shared().decryptBlock(imtest::ByteView(encrypted).subspan(at, 128));
      ASSERT_TRUE(chunk) << payloadSize;
      // Every chunk but the last must be full. For 235 bytes the last block is at 256, so its
      // chunk holds 235 - 2 * 117 = 1 byte.
      EXPECT_EQ(chunk->size(), at + 128 < encrypted.size() ? 117u : payloadSize - at / 128 * 117) << payloadSize;
      decrypted.insert(decrypted.end(), chunk->begin(), chunk->end());
    }
    EXPECT_EQ(decrypted, payload) << payloadSize;
  }
}

TEST(NimRsa, PadsEveryBlockAfresh) {
  const Bytes payload = imtest::bytesOf("the same payload");
  // The padding contains random bytes, so equal payloads must not give equal blocks.
  EXPECT_NE(P::encryptHandshakePayload(payload), P::encryptHandshakePayload(payload));
}

TEST(NimHandshake, WithoutAnInnerFrameIs139Bytes) {
  const Bytes key = P::randomBytes();
  const Bytes frame = P::makeHandshake(key, {});
  ASSERT_EQ(frame.size(), 139u);
  // 8901 is the length 137, the frame's 139 bytes less these two. Then come service 1, command 1,
  // serial 0 and tag 0, and four zero bytes before the single 128-byte block.
  EXPECT_EQ(toHex(imtest::ByteView(frame).first(11)), "8901010100000000000000");
  std::size_t consumed = 0;
  auto handshake = imtest::readHandshake(frame, consumed);
  ASSERT_TRUE(handshake);
  EXPECT_TRUE(handshake->ok()) << handshake->problem;
  EXPECT_EQ(consumed, 139u);
  EXPECT_EQ(handshake->chunkSizes, std::vector<std::size_t>{17});
  EXPECT_EQ(handshake->key, key);
  EXPECT_TRUE(handshake->innerFrame.empty());
}

TEST(NimHandshake, CarriesTheInnerFrameTheServiceCanRead) {
  const Bytes key = P::randomBytes();
  // The body is a property list built by hand: a count of 2, then two maps. The 150-byte value
  // makes the payload too long for one RSA block.
  Bytes body = imtest::concat({P::encodeVarint(2), P::encodeProperties({{1, "app"}, {2, "account"}, {5, "42"}}),
                               P::encodeProperties({{4, "8.0.0"}, {1000, std::string(150, 't')}})});
  const Bytes enter = P::makePacket(13, 2, 1, body);
  const Bytes frame = P::makeHandshake(key, enter);
  std::size_t consumed = 0;
  // The two extra bytes stand for data that arrives behind the handshake; the consumed count must
  // stop before them.
  auto handshake = imtest::readHandshake(imtest::concat({frame, fromHex("AABB")}), consumed);
  ASSERT_TRUE(handshake);
  ASSERT_TRUE(handshake->ok()) << handshake->problem;
  EXPECT_EQ(consumed, frame.size());
  // Adding 116 before dividing rounds up. The inner frame is 189 bytes here, so 17 + 189 = 206
  // bytes take two chunks.
  EXPECT_EQ(handshake->chunkSizes.size(), (17 + enter.size() + 116) / 117);
  EXPECT_EQ(handshake->innerFrame, enter);
  ASSERT_TRUE(handshake->inner);
  EXPECT_EQ(handshake->inner->serviceId, 13);
  EXPECT_EQ(handshake->inner->serial, 1);
  auto maps = imtest::decodeList(handshake->inner->body);
  ASSERT_TRUE(maps);
  EXPECT_EQ((*maps)[0].at(2), "account");
}

TEST(NimSpki, StripsTheHeaderOfTheUsualKey) {
  const Bytes& der = imtest::TestKey::shared().publicKeyDer();
  ASSERT_EQ(der.size(), 162u);
  auto inner = P::stripSpkiHeader(der);
  ASSERT_TRUE(inner);
  // The header is the first 22 of the 162 bytes. What remains is the inner key, which starts with
  // 0x30, the tag of a DER SEQUENCE.
  EXPECT_EQ(*inner, Bytes(der.end() - 140, der.end()));
  EXPECT_EQ((*inner)[0], 0x30);
}

TEST(NimSpki, FindsNothingWithoutABitStringWhereItBelongs) {
  const Bytes& der = imtest::TestKey::shared().publicKeyDer();
  // These 26 bytes include the whole 22-byte header, but too little follows it, and the result
  // must still be nothing.
  EXPECT_FALSE(P::stripSpkiHeader(imtest::ByteView(der).first(26)));
  EXPECT_FALSE(P::stripSpkiHeader(Bytes(162, 0x30)));
  Bytes noUnusedBitsByte = der;
  noUnusedBitsByte[21] = 0x01;  // the byte after the BIT STRING length (81 8D) must be 0
  EXPECT_FALSE(P::stripSpkiHeader(noUnusedBitsByte));
  // A long-form length (0x81 nn) moves the inner key on by one byte.
  Bytes longForm = fromHex("3000 0000 0000 0000 0000 0000 0000 0000 03 81 05 00 30 AABB CCDD EEFF 0011");
  // The declared length of 5 does not bound the result: all nine bytes up to the end of the input
  // come back.
  EXPECT_EQ(toHex(*P::stripSpkiHeader(longForm)), "30AABBCCDDEEFF0011");
  Bytes shortForm = fromHex("3000 0000 0000 0000 0000 0000 0000 0000 03 05 00 30 AABB CCDD EEFF 0011 2233");
  EXPECT_EQ(toHex(*P::stripSpkiHeader(shortForm)), "30AABBCCDDEEFF00112233");
}

}  // namespace
}  // namespace vesk::im
