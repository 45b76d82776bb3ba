// RC4 against OpenSSL's, frame encode and decode rates, and the splitter's
// cost as the stream grows (one big frame in 8 KiB reads against many small
// frames): both must grow linearly.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level RC4 is the reference
#include <benchmark/benchmark.h>
#include <openssl/rc4.h>

#include "im/NimProtocol.h"

namespace {

namespace P = vesk::im::NimProtocol;

constexpr std::size_t kRead = 8 * 1024;

P::Bytes patterned(std::size_t size) {
  P::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

void BM_Rc4Stream(benchmark::State& state) {
  const P::Bytes key = patterned(16);
  P::Bytes buffer = patterned(static_cast<std::size_t>(state.range(0)));
  P::Rc4Stream stream(key);
  for (auto _ : state) {
    stream.applyInPlace(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Rc4Stream)->Arg(1 << 20)->Arg(8192);

void BM_Rc4OpenSsl(benchmark::State& state) {
  const P::Bytes key = patterned(16);
  P::Bytes buffer = patterned(static_cast<std::size_t>(state.range(0)));
  RC4_KEY rc4;
  RC4_set_key(&rc4, static_cast<int>(key.size()), key.data());
  for (auto _ : state) {
    RC4(&rc4, buffer.size(), buffer.data(), buffer.data());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Rc4OpenSsl)->Arg(1 << 20)->Arg(8192);

// A chat message send: a property map of a few short texts.
P::Bytes messageBody() {
  return P::encodeProperties({{1, "6f1f3c0e-2f1a-4b8e-9c1d-3a5e7b9d1f20"},
                              {2, 0},
                              {3, "今晚的演出太棒了！"},
                              {4, R"({"user":{"nickname":"fan","level":12}})"},
                              {6, 1718000000000LL}});
}

void BM_FrameEncode(benchmark::State& state) {
  int serial = 1;
  for (auto _ : state) {
    P::Bytes frame = P::makePacket(13, 6, serial, messageBody());
    serial = P::nextSerial(serial);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FrameEncode);

void BM_FrameDecode(benchmark::State& state) {
  const P::Bytes frame = P::makePacket(13, 7, 0, messageBody());
  for (auto _ : state) {
    auto packet = P::decodePacket(frame);
    auto map = P::decodeProperties(packet->body);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FrameDecode);

// Feeds `stream` in 8 KiB reads to a new splitter and takes every whole
// frame after each read, as the clients do; the buffer's growth is counted.
void feedInReads(benchmark::State& state, const P::Bytes& stream, std::size_t expectedFrames) {
  for (auto _ : state) {
    P::FrameSplitter splitter;
    std::size_t frames = 0;
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
      splitter.append(P::ByteView(stream).subspan(at, std::min(kRead, stream.size() - at)));
      while (auto frame = splitter.nextFrame()) ++frames;
    }
    if (frames != expectedFrames) state.SkipWithError("lost frames");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetComplexityN(static_cast<std::int64_t>(stream.size()));
}

// One frame of N MiB.
void BM_SplitterOneLargeFrame(benchmark::State& state) {
  const std::size_t body = static_cast<std::size_t>(state.range(0)) << 20;
  feedInReads(state, P::makePacket(13, 9, 1, patterned(body - 5)), 1);
}
BENCHMARK(BM_SplitterOneLargeFrame)->RangeMultiplier(2)->Range(1, 8)->Complexity(benchmark::oN);

// N frames of 100 body bytes (10,000 of them make about 1 MiB).
void BM_SplitterSmallFrames(benchmark::State& state) {
  const P::Bytes one = P::makePacket(13, 7, 0, patterned(100));
  const auto count = static_cast<std::size_t>(state.range(0));
  P::Bytes stream;
  stream.reserve(one.size() * count);
  for (std::size_t i = 0; i < count; ++i) stream.insert(stream.end(), one.begin(), one.end());
  feedInReads(state, stream, count);
}
BENCHMARK(BM_SplitterSmallFrames)->RangeMultiplier(2)->Range(10000, 80000)->Complexity(benchmark::oN);

}  // namespace
