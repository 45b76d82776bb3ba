// Chatroom throughput: the loopback service pushes 100,000 chat messages as
// fast as the link takes them, to the "RoredeNimChatroom" module twice (the
// rate at which its message events reach the host, and the rate at which
// they reach a JavaScript listener of a bundle run by the host's runtime) and
// once to a bare reader that only reads and RC4-deciphers the same stream.
// Prints the rates and the ratio of the bare reader to the module.
//
//   bench_chatroom_throughput [messages]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "JsBundleHarness.h"
#include "VeskSettings.h"
#include "dispatch/Dispatch.h"
#include "im/NimChatroomClient.h"
#include "im/NimProtocol.h"
#include "im/NimTcpSocket.h"
#include "imservice/ImTestChatroomLink.h"
#include "jshost/Bridge.h"

namespace {

namespace P = vesk::im::NimProtocol;
namespace imtest = vesk::imtest;
using Clock = std::chrono::steady_clock;
using vesk::testing::JsBundleHarness;

constexpr std::size_t kFramesPerWrite = 1000;
constexpr auto kPatience = std::chrono::minutes(5);

struct Stream {
  std::vector<imtest::Bytes> writes;  // clear frames, kFramesPerWrite to a write
  std::size_t bytes = 0;
  std::size_t messages = 0;
};

Stream chatStream(std::size_t messages) {
  Stream stream;
  stream.messages = messages;
  for (std::size_t i = 0; i < messages; ++i) {
    if (i % kFramesPerWrite == 0) stream.writes.emplace_back();
    imtest::Map message =
        imtest::chatMessage("uuid-" + std::to_string(i), "今晚的演出太棒了！第 " + std::to_string(i) + " 条");
    const imtest::Bytes frame = imtest::messagePush(message).encode();
    stream.writes.back().insert(stream.writes.back().end(), frame.begin(), frame.end());
    stream.bytes += frame.size();
  }
  return stream;
}

void push(imtest::LinkConnection& connection, const Stream& stream) {
  for (const imtest::Bytes& write : stream.writes) connection.sendBytes(write);
}

struct Rate {
  double seconds;
  double messagesPerSecond;
  double megabytesPerSecond;
};

Rate rateOf(const Stream& stream, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return {seconds, static_cast<double>(stream.messages) / seconds,
          static_cast<double>(stream.bytes) / seconds / (1024.0 * 1024.0)};
}

[[noreturn]] void giveUp(const char* what) {
  std::fprintf(stderr, "bench_chatroom_throughput: %s\n", what);
  std::exit(1);
}

// The module path: link, client, main queue, module, host event sink.
Rate throughModule(const Stream& stream) {
  imtest::ChatroomService service;
  vesk::settings::override("lbs_base_url", service.baseUrl());
  std::atomic<std::size_t> events{0};
  jshost::BridgeOptions options;
  options.eventSink = [&](const std::string&, const std::string& name, const jshost::Value&) {
    if (name == "RoredeNimChatroom:message") ++events;
  };
  jshost::Bridge bridge(std::move(options));
  bridge.addListener("RoredeNimChatroom", "RoredeNimChatroom:message");
  std::atomic<bool> connected{false};
  bridge.call("RoredeNimChatroom", "connect", {"bench-app-key", "bench-fan", "bench-token", "30001"},
              [&](jshost::PromiseOutcome outcome) { connected = outcome.resolved; });
  if (!dispatch::runMainUntil([&] { return connected.load(); }, std::chrono::seconds(30))) giveUp("no entry");
  auto link = service.waitForEntered(0);
  if (!link) giveUp("no entered link");

  const Clock::time_point start = Clock::now();
  push(*link, stream);
  if (!dispatch::runMainUntil([&] { return events.load() >= stream.messages; }, kPatience)) giveUp("events missing");
  const Rate rate = rateOf(stream, Clock::now() - start);
  bridge.invalidate();
  dispatch::runMainUntil([] { return vesk::im::NimChatroomClient::workersRunning() == 0; }, std::chrono::seconds(5));
  return rate;
}

// The whole path: as above, then the JavaScript thread and a listener that
// counts the messages and ends the bundle at the last one.
Rate throughJavaScript(const Stream& stream) {
  imtest::ChatroomService service;
  vesk::settings::override("lbs_base_url", service.baseUrl());
  Rate rate{};
  {
    JsBundleHarness host("var N = " + std::to_string(stream.messages) + R"js(;
      var chatroom = NativeModules.RoredeNimChatroom, heard = 0;
      new NativeEventEmitter(chatroom).addListener('RoredeNimChatroom:message', function () {
        if (++heard === N) HostApplication.exit(0);
      });
      chatroom.connect('bench-app-key', 'bench-fan', 'bench-token', '30001');
    )js");
    std::shared_ptr<imtest::LinkConnection> link;
    dispatch::runMainUntil([&] { return (link = service.waitForEntered(0, imtest::Millis(1))) != nullptr; },
                           std::chrono::seconds(30));
    if (!link) giveUp("no entered link from JavaScript");

    const Clock::time_point start = Clock::now();
    push(*link, stream);
    if (!dispatch::runMainUntil([&] { return host.runtime().exitStatus().has_value(); }, kPatience)) {
      giveUp("messages missing in JavaScript");
    }
    rate = rateOf(stream, Clock::now() - start);
  }
  dispatch::runMainUntil([] { return vesk::im::NimChatroomClient::workersRunning() == 0; }, std::chrono::seconds(5));
  return rate;
}

// Only the socket reads and RC4, on the same kind of link.
Rate bareReader(const Stream& stream) {
  imtest::LinkServer server;
  const P::Bytes key = P::randomBytes();
  vesk::im::NimTcpSocket socket;
  socket.connect("127.0.0.1", server.port(), 2000);
  socket.writeAll(P::makeHandshake(key, {}));
  P::Rc4Stream decryptor(key);
  if (!server.waitForConnections(1, std::chrono::seconds(5))) giveUp("no bare connection");
  auto link = server.connection(0);
  if (!link->waitForHandshake(std::chrono::seconds(5))) giveUp("no bare handshake");

  const std::size_t reply = imtest::ServerFrame{1, 1, 0, 200, false, {}}.encode().size();
  const Clock::time_point start = Clock::now();
  push(*link, stream);
  std::size_t received = 0;
  while (received < reply + stream.bytes) {
    auto chunk = socket.readChunk(8192, 1000);
    if (!chunk) continue;
    if (chunk->empty()) giveUp("bare link closed");
    decryptor.applyInPlace(*chunk);
    received += chunk->size();
  }
  const Rate rate = rateOf(stream, Clock::now() - start);
  socket.close();
  return rate;
}

void print(const char* what, const Rate& rate) {
  std::printf("%-14s %9.0f messages/s  %7.1f MiB/s  (%.3f s)\n", what, rate.messagesPerSecond, rate.megabytesPerSecond,
              rate.seconds);
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::size_t messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  vesk::settings::override("nim_rsa_public_key", imtest::TestKey::shared().publicKeyBase64());
  const Stream stream = chatStream(messages);
  std::printf("%zu chat messages, %zu bytes on the wire (%zu per message)\n", stream.messages, stream.bytes,
              stream.bytes / stream.messages);
  const Rate module = throughModule(stream);
  const Rate javaScript = throughJavaScript(stream);
  const Rate bare = bareReader(stream);
  print("module events", module);
  print("JS listener", javaScript);
  print("bare reader", bare);
  std::printf("ratio (bare / module): %.1f\n", bare.messagesPerSecond / module.messagesPerSecond);
  return 0;
}
