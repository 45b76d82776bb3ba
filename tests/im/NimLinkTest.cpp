// The client-side pieces (socket, handshake, RC4 streams, splitter) against
// the test service's link server: the service decrypts a handshake built by
// the client code, both sides exchange RC4 frames in every delivery shape,
// and the faults reach the client as the outcomes it must handle.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "im/NimError.h"
#include "im/NimProtocol.h"
#include "im/NimTcpSocket.h"
#include "imservice/ImTestLinkServer.h"

namespace vesk::im {
namespace {

namespace P = NimProtocol;
using imtest::Bytes;
using imtest::Clock;
using imtest::Delivery;
using imtest::Millis;
using imtest::ServerFrame;

// The initialiser runs before main, so the registration is done before the first test starts.
static auto* const kKeyEnvironment = imtest::registerTestKeyEnvironment();

// This is a ceiling, not a delay: receive, for one, returns as soon as it has its packets.
constexpr Millis kWait{5000};

// The least a link client does: handshake, encrypt what it sends, decrypt and
// split what it reads.
class MiniClient {
 public:
  // The handshake goes out without passing through encryptor_, so the RC4 stream starts at its
  // first byte with the first send. Both streams take the same key but advance separately, one for
  // each direction. If connect or writeAll throws, the destructor doesn't run and the members
  // clean up alone.
  explicit MiniClient(int port, Bytes inner = {}) : key_(P::randomBytes()), encryptor_(key_), decryptor_(key_) {
    socket_.connect("127.0.0.1", port, 2000);
    socket_.writeAll(P::makeHandshake(key_, inner));
  }
  ~MiniClient() { socket_.close(); }

  const Bytes& key() const { return key_; }
  NimTcpSocket& socket() { return socket_; }
  P::FrameSplitter& splitter() { return splitter_; }
  bool closed() const { return closed_; }

  // The cipher keeps its position between calls, so each frame must be encrypted once and written
  // in the same order. A skipped or repeated call would garble everything after it.
  void send(const Bytes& frame) { socket_.writeAll(encryptor_.apply(frame)); }

  // Reads until `count` packets came, the link closed or failed, or the wait ended.
  std::vector<P::Packet> receive(std::size_t count, Millis wait = kWait) {
    std::vector<P::Packet> packets;
    const Clock::time_point deadline = Clock::now() + wait;
    // The deadline is looked at between reads only, so a call can overrun its wait by about one 50
    // ms read.
    while (packets.size() < count && !closed_ && !splitter_.failed() && Clock::now() < deadline) {
      auto chunk = socket_.readChunk(8192, 50);
      // No value means that nothing came within 50 ms and the link is still up. An empty chunk,
      // tested next, means that it was closed.
      if (!chunk) continue;
      if (chunk->empty()) {
        closed_ = true;
        break;
      }
      reads_++;
      // Decryption comes before splitting and covers the whole chunk, because the key stream
      // advances by bytes and knows nothing of frame borders.
      decryptor_.applyInPlace(*chunk);
      // One chunk can finish several frames, and all of them are taken out at once. The result can
      // therefore hold more than `count` packets; none is kept back for the next call.
      splitter_.append(*chunk);
      while (auto packet = splitter_.nextPacket()) packets.push_back(std::move(*packet));
    }
    return packets;
  }
  int reads() const { return reads_; }

 private:
  // key_ has to stay declared before the two streams, since members are initialised in declaration
  // order and both streams read it.
  Bytes key_;
  P::Rc4Stream encryptor_;
  P::Rc4Stream decryptor_;
  NimTcpSocket socket_;
  P::FrameSplitter splitter_;
  bool closed_ = false;
  int reads_ = 0;
};

// The body is a count of 2 followed by two property maps. The value of 120 characters alone is
// longer than the 117 bytes of a handshake chunk, so a handshake that carries this frame needs a
// second chunk.
Bytes enterRequest(int serial) {
  Bytes body = imtest::concat({P::encodeVarint(2),
                               P::encodeProperties({{1, "appKey"}, {2, "account"}, {5, "123456"}, {8, 1}}),
                               P::encodeProperties({{3, 1}, {4, "8.0.0"}, {6, 92110}, {1000, std::string(120, 't')}})});
  return P::makePacket(13, 2, serial, body);
}

class NimLink : public testing::Test {
 protected:
  // Every connection to server_ gets this one script. It is declared first so that it exists
  // before the server's callback can run and outlives the server on the way down.
  std::shared_ptr<imtest::ScriptedLink> script_ = std::make_shared<imtest::ScriptedLink>();
  imtest::LinkServer server_{[this](int) { return script_; }};

  // Call this after making the client, or there is no connection to wait for. The checks are
  // EXPECT because the ASSERT macros can't be used in a function that returns a value, so a failed
  // wait may hand back a null pointer.
  std::shared_ptr<imtest::LinkConnection> connection() {
    EXPECT_TRUE(server_.waitForConnections(1, kWait));
    auto connection = server_.connection(0);
    EXPECT_TRUE(connection && connection->waitForHandshake(kWait));
    return connection;
  }
};

TEST_F(NimLink, ServiceDecryptsTheHandshakeAndBothSidesSpeakRc4) {
  // The answer to (1, 2) is set before the client connects, so it is in place when that frame
  // arrives further down.
  script_->reply(1, 2, {.result = 200});
  const Bytes enter = enterRequest(1);
  MiniClient client(server_.port(), enter);
  auto link = connection();

  auto handshake = link->handshake();
  ASSERT_TRUE(handshake->ok()) << handshake->problem;
  EXPECT_EQ(handshake->key, client.key());
  // The frame comes back byte for byte out of the decrypted handshake. Later the same bytes are
  // sent over RC4, which checks both ways of carrying it.
  EXPECT_EQ(handshake->innerFrame, enter);
  EXPECT_EQ(handshake->chunkSizes.size(), 2u);
  EXPECT_EQ(handshake->chunkSizes[0], 117u);
  auto maps = imtest::decodeList(handshake->inner->body);
  ASSERT_TRUE(maps && maps->size() == 2);
  EXPECT_EQ((*maps)[0].at(5), "123456");
  EXPECT_EQ((*maps)[1].at(6), "92110");

  auto reply = client.receive(1);
  ASSERT_EQ(reply.size(), 1u);
  // The reply to the handshake has serial 0, while the scripted reply at the end carries the
  // serial 2 of the request it answers.
  EXPECT_TRUE(reply[0].is(1, 1));
  EXPECT_EQ(reply[0].resultCode, 200);
  EXPECT_EQ(reply[0].serial, 0);

  client.send(enter);
  client.send(P::makePacket(1, 2, 2, {}));
  client.send(P::makePacket(13, 6, 3, P::encodeProperties({{1, "idClient"}, {3, "你好"}})));
  ASSERT_TRUE(link->waitForFrames(3, kWait));
  auto frames = link->frames();
  EXPECT_EQ(frames[0].raw, enter);
  EXPECT_EQ(frames[1].frame.serviceId, 1);
  EXPECT_EQ(frames[1].frame.serial, 2);
  EXPECT_EQ(frames[2].map()->at(3), "你好");
  EXPECT_LE(frames[0].arrival, frames[2].arrival);

  auto heartbeatReply = client.receive(1);
  ASSERT_EQ(heartbeatReply.size(), 1u);
  EXPECT_TRUE(heartbeatReply[0].is(1, 2));
  EXPECT_EQ(heartbeatReply[0].serial, 2);
}

TEST_F(NimLink, FramesArriveWhole_InEveryDeliveryShape) {
  MiniClient client(server_.port());
  auto link = connection();
  ASSERT_EQ(client.receive(1).size(), 1u);  // the handshake reply

  const Bytes message = imtest::encodeMap({{1, "text"}, {9, std::string(3000, 'm')}});
  // The frame of a little over 3000 bytes is spread over seven writes with 20 ms between them, so
  // the splitter must hold a partial frame across reads.
  link->send(ServerFrame::push(13, 7, message), {.writes = 7, .gap = Millis(20)});
  // Here three frames share one delivery, the opposite case: the splitter has to find the borders
  // inside a chunk. The last of them has no body at all.
  link->sendCoalesced({ServerFrame::push(13, 7, imtest::encodeMap({{1, "a"}})),
                       ServerFrame{13, 13, 4, 200, false, imtest::encodeMap({{9, "42"}})},
                       ServerFrame{13, 6, 5, 403, false, {}}});
  link->send({7, 3, 0, {}, true, imtest::compressedBody(message)});
  // The inner (13, 7) frame travels inside another one, and the client must see the inner ids and
  // the unpacked body.
  link->send(imtest::wrap({13, 7, 0, {}, true, imtest::compressedBody(message)}, 10));
  link->send({13, 9, 6, 200, true, imtest::compressedBody(message)}, {.delay = Millis(50)});

  auto packets = client.receive(7);
  ASSERT_EQ(packets.size(), 7u);
  // The count runs from the making of the client, so the read of the handshake reply is part of it
  // and leaves some room for writes that arrive merged.
  EXPECT_GE(client.reads(), 7) << "the split frame came in several reads";
  EXPECT_TRUE(packets[0].is(13, 7));
  EXPECT_EQ(packets[0].body, message);
  EXPECT_EQ(P::decodeProperties(packets[1].body).at(1), "a");
  EXPECT_EQ(packets[2].serial, 4);
  EXPECT_EQ(packets[3].resultCode, 403);
  EXPECT_TRUE(packets[4].is(7, 3));
  EXPECT_EQ(packets[4].body, message);
  EXPECT_TRUE(packets[5].is(13, 7)) << "unwrapped";
  EXPECT_EQ(packets[5].body, message);
  EXPECT_TRUE(packets[6].is(13, 9));
  EXPECT_EQ(packets[6].resultCode, 200);
  EXPECT_EQ(packets[6].body, message);
}

TEST_F(NimLink, AHandshakeReplyReadWithoutDecryptingIsUnreadable) {
  MiniClient client(server_.port());
  auto link = connection();
  Bytes raw;
  const Clock::time_point deadline = Clock::now() + kWait;
  // These reads go around receive and its decryptor. The loop needs its own deadline because a
  // read without data is simply tried again.
  while (raw.size() < 8 && Clock::now() < deadline) {
    if (auto chunk = client.socket().readChunk(8192, 50)) raw.insert(raw.end(), chunk->begin(), chunk->end());
  }
  ASSERT_EQ(raw.size(), 8u);
  auto packet = P::decodePacket(raw);
  // Encrypted bytes may decode to some packet by chance, so the test rules out only the one result
  // that would matter, a (1, 1) with code 200.
  EXPECT_FALSE(packet && packet->is(1, 1) && packet->resultCode == 200);
}

TEST_F(NimLink, AReplySentInTheClearDoesNotDecrypt) {
  // The client still runs its decryptor over the plain bytes, which turns them into noise. As
  // above, only the genuine reply is ruled out.
  script_->handshakeReply({.delivery = {.encrypt = false}});
  MiniClient client(server_.port());
  auto packets = client.receive(1, Millis(500));
  EXPECT_FALSE(!packets.empty() && packets[0].is(1, 1) && packets[0].resultCode == 200);
}

TEST_F(NimLink, ASilentServerAnswersNothing) {
  script_->handshakeReply({.send = false});
  MiniClient client(server_.port());
  // The returned link isn't needed, but the wait is: once the handshake has arrived, the silence
  // can't be put down to a server that had not read it yet.
  connection();
  EXPECT_TRUE(client.receive(1, Millis(300)).empty());
  // An empty result has three possible causes, and this check together with the empty list tells a
  // wait that ran out from a closed link.
  EXPECT_FALSE(client.closed());
}

TEST_F(NimLink, CloseMidFrameLeavesTheFrameUndelivered) {
  MiniClient client(server_.port());
  auto link = connection();
  ASSERT_EQ(client.receive(1).size(), 1u);
  // The frame is longer than 100 bytes, so the link ends inside it. The 20 bytes that did arrive
  // stay in the splitter and never become a packet.
  link->closeAfter(20);
  link->send(ServerFrame::push(13, 7, Bytes(100, 'x')));
  EXPECT_TRUE(client.receive(1).empty());
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(client.splitter().buffered(), 20u);
}

TEST_F(NimLink, AResetReachesTheReaderAsAnError) {
  MiniClient client(server_.port());
  auto link = connection();
  // Taking the handshake reply first leaves the reset as the only thing the next receive can meet.
  ASSERT_EQ(client.receive(1).size(), 1u);
  link->reset();
  try {
    // readChunk throws and receive lets it through, so a reset differs from an orderly close,
    // which only sets closed_.
    client.receive(1);
    ADD_FAILURE() << "no error";
  } catch (const NimException& e) {
    EXPECT_EQ(e.error().code, ECONNRESET);
  }
}

TEST_F(NimLink, ImpossibleLengthsFailTheStream) {
  // The last prefix is 16777217, one more than the largest length the splitter accepts; the next
  // test sends exactly 16777216.
  const std::pair<const char*, Bytes> cases[] = {
      {"five bytes with bit 7", imtest::unterminatedLength()},
      {"length of 2^31", imtest::oversizedLength()},
      {"more than 16 MiB", imtest::varint((16u << 20) + 1)},
  };
  for (const auto& [name, prefix] : cases) {
    // Each case needs its own link, because receive reads nothing more once the splitter has
    // failed.
    imtest::LinkServer server;
    MiniClient client(server.port());
    ASSERT_TRUE(server.waitForConnections(1, kWait));
    auto link = server.connection(0);
    ASSERT_TRUE(link->waitForHandshake(kWait));
    link->sendBytes(imtest::concat({prefix, imtest::garbage(100, 3)}));
    // Asking for two packets carries the loop past the handshake reply, so it ends on the failed
    // splitter and not on the count.
    auto packets = client.receive(2);
    EXPECT_EQ(packets.size(), 1u) << name << ": the handshake reply came first";
    EXPECT_TRUE(client.splitter().failed()) << name;
  }
}

TEST_F(NimLink, AHugeValidLengthWaitsForItsBytes) {
  MiniClient client(server_.port());
  auto link = connection();
  ASSERT_EQ(client.receive(1).size(), 1u);
  link->sendBytes(imtest::concat({imtest::varint(16u << 20), Bytes(3000, 0)}), {.writes = 10, .gap = Millis(5)});
  EXPECT_TRUE(client.receive(1, Millis(500)).empty());
  EXPECT_FALSE(client.splitter().failed());
  // 16777216 is 2^24. At 7 bits a byte, three bytes reach only 2^21 - 1, so the prefix takes four,
  // and it stays buffered until the frame is whole.
  EXPECT_EQ(client.splitter().buffered(), 4u + 3000u);
}

TEST_F(NimLink, CompressedBodiesOutsideTheLimitsAreDroppedAndTheLinkGoesOn) {
  MiniClient client(server_.port());
  auto link = connection();
  ASSERT_EQ(client.receive(1).size(), 1u);
  // 8388608 bytes is the largest unpacked body that must still come through.
  const Bytes eightMiB(8u << 20, 0);
  link->send({13, 7, 1, {}, true, imtest::compressedZerosBody(100u << 20, 100u << 20)});  // bomb
  link->send({13, 7, 2, {}, true, imtest::compressedZerosBody(100u << 20, 8u << 20)});    // bomb, lying
  link->send({13, 7, 3, {}, true, imtest::compressedBody(Bytes(1000, 1), 1001)});         // size + 1
  link->send({13, 7, 4, {}, true, imtest::compressedBody(Bytes(1000, 1), 999)});          // size - 1
  link->send({13, 7, 5, {}, true, imtest::compressedBody(eightMiB)});                     // exactly 8 MiB
  link->send(ServerFrame::push(13, 7, imtest::bytesOf("after")));
  auto packets = client.receive(2, Millis(20000));
  // Frames keep their order, so a body wrongly let through would appear ahead of serial 5. Getting
  // 5 first and "after" second shows that all four bad ones were dropped and that the stream
  // stayed in step.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].serial, 5);
  EXPECT_EQ(packets[0].body.size(), 8u << 20);
  EXPECT_EQ(packets[1].body, imtest::bytesOf("after"));
}

TEST_F(NimLink, GarbageNeverYieldsTheExpectedFrame) {
  MiniClient client(server_.port());
  auto link = connection();
  ASSERT_EQ(client.receive(1).size(), 1u);
  link->sendBytes(imtest::garbage(64 * 1024, 11));
  link->finish();
  // The large count makes receive run until the link closes or the splitter fails. Random bytes
  // may form packets, just not a successful handshake reply.
  for (const P::Packet& packet : client.receive(1000)) EXPECT_FALSE(packet.is(1, 1) && packet.resultCode == 200);
  EXPECT_TRUE(client.closed() || client.splitter().failed());
}

TEST_F(NimLink, AServerThatStopsReadingBlocksTheWriterUntilClose) {
  MiniClient client(server_.port());
  auto link = connection();
  link->stopReading();
  // The endless loop is left only by the exception, whose code becomes the future's value. It
  // needs its own thread, as the send is meant to block.
  auto writer = std::async(std::launch::async, [&] {
    try {
      for (;;) client.send(Bytes(1 << 20, 1));
    } catch (const NimException& e) {
      return e.error().code;
    }
  });
  // A time-out here is the good result: the writer is still stuck because the buffers on both
  // sides have filled up.
  EXPECT_EQ(writer.wait_for(Millis(300)), std::future_status::timeout);
  client.socket().close();
  // Blocked in send it fails with EPIPE; between two writes it finds the socket closed.
  int code = writer.get();
  EXPECT_TRUE(code == EPIPE || code == -1) << code;
}

TEST_F(NimLink, RecordsEveryConnection) {
  MiniClient first(server_.port());
  ASSERT_TRUE(server_.waitForConnections(1, kWait));
  // The second client connects only after the first was seen, which ties index 0 to the first and
  // index 1 to the second.
  MiniClient second(server_.port());
  ASSERT_TRUE(server_.waitForConnections(2, kWait));
  auto times = server_.acceptTimes();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_LE(times[0], times[1]);
  EXPECT_TRUE(server_.connection(1)->waitForHandshake(kWait));
  // The keys are random for each client, so a match proves which connection this is.
  EXPECT_EQ(server_.connection(1)->handshake()->key, second.key());
  first.socket().close();
  EXPECT_TRUE(server_.connection(0)->waitForPeerClose(kWait));
}

}  // namespace
}  // namespace vesk::im
