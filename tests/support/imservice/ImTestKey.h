// The per-run RSA-1024 test key pair that stands in for the service's key,
// the server side of the handshake, and the GoogleTest environment that puts
// the public key into the setting "nim_rsa_public_key" before any test runs.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "imservice/ImTestCodec.h"

namespace vesk::imtest {

class TestKey {
 public:
  // Generated on first use, once per process.
  static const TestKey& shared();

  // base64 of the DER SubjectPublicKeyInfo (what the setting holds).
  const std::string& publicKeyBase64() const { return publicKeyBase64_; }
  const Bytes& publicKeyDer() const { return publicKeyDer_; }

  // PKCS#1 v1.5 decryption of one 128-byte block; nothing when it fails.
  std::optional<Bytes> decryptBlock(ByteView block) const;

 private:
  TestKey();
  struct Pair;
  std::shared_ptr<Pair> pair_;
  Bytes publicKeyDer_;
  std::string publicKeyBase64_;
};

// What the server read from a client's handshake frame.
struct Handshake {
  std::size_t frameSize = 0;                 // the whole frame, varint included
  std::vector<std::size_t> chunkSizes;       // decrypted size of each RSA block
  Bytes payload;                             // all chunks, concatenated
  Bytes key;                                 // the 16-byte link key
  Bytes innerFrame;                          // what followed the key (may be empty)
  std::optional<Frame> inner;                // innerFrame decoded
  std::string problem;                       // empty when the handshake is well formed

  bool ok() const { return problem.empty(); }
};

// The handshake at the front of the clear bytes `received`: nothing while the
// frame is incomplete; else the handshake (with `problem` set when it is
// malformed) and `consumed` set to the frame's size.
std::optional<Handshake> readHandshake(ByteView received, std::size_t& consumed);

class TestKeyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

// Registers TestKeyEnvironment once; call from a namespace-scope initializer
// of the test program:  static auto* const kKeyEnvironment = registerTestKeyEnvironment();
::testing::Environment* registerTestKeyEnvironment();

}  // namespace vesk::imtest
