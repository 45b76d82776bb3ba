// The JavaScript host's own paths, each next to the same JavaScript loop over
// a bare Duktape native function in the same run: fire-and-forget calls into
// a native no-op method, promise round trips, and events from a native thread
// into a JavaScript listener. Prints each rate and its ratio to the bare loop
// (the goal is at least 0.3), and beside the promise path the bare engine's
// own floor for it: two objects held per outstanding call.
//
//   bench_jshost [count]
#include <duktape.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "JsBundleHarness.h"
#include "jshost/Registry.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex gMutex;
std::map<std::string, double> gMilliseconds;  // by path, measured in JavaScript

class BenchProbe : public jshost::EventEmitter {
 public:
  std::vector<std::string> supportedEvents() const override { return {"BenchProbe:event"}; }
  void noop(double) {}
  void answer(double n, jshost::PromiseResolve resolve, jshost::PromiseReject) { resolve(n); }
  void flush(jshost::PromiseResolve resolve, jshost::PromiseReject) { resolve(true); }
  // Sends `count` events from a thread of its own.
  void emitMany(double count) {
    auto self = std::static_pointer_cast<BenchProbe>(shared_from_this());
    std::thread([self, count] {
      for (double n = 0; n < count; ++n) self->sendEvent("BenchProbe:event", jshost::Dictionary{{"n", n}});
    }).detach();
  }
  void report(const std::string& path, double milliseconds) {
    std::lock_guard lock(gMutex);
    gMilliseconds[path] = milliseconds;
  }
};

const jshost::Declarer kDeclaration{{
    .className = "BenchProbe",
    .exportedName = "BenchProbe",
    .kind = jshost::BaseKind::eventEmitter,
    .methods =
        {
            {"", "noop:(double)n"},
            {"", "answer:(double)n resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "flush:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
            {"", "emitMany:(double)count"},
            {"", "report:(NSString *)path milliseconds:(double)milliseconds"},
        },
}};

const jshost::Binder kBinding{{
    .className = "BenchProbe",
    .create = [] { return std::make_shared<BenchProbe>(); },
    .methods =
        {
            jshost::method("noop:", &BenchProbe::noop),
            jshost::method("answer:resolver:rejecter:", &BenchProbe::answer),
            jshost::method("flush:rejecter:", &BenchProbe::flush),
            jshost::method("emitMany:", &BenchProbe::emitMany),
            jshost::method("report:milliseconds:", &BenchProbe::report),
        },
}};

duk_ret_t bareNoop(duk_context*) { return 0; }

// A loop run on a bare heap with the native no-op `noop`.
double bareMilliseconds(const std::string& source) {
  duk_context* ctx = duk_create_heap_default();
  duk_push_c_function(ctx, bareNoop, 1);
  duk_put_global_string(ctx, "noop");
  auto start = Clock::now();
  if (duk_peval_string(ctx, source.c_str()) != 0) std::fprintf(stderr, "bare loop: %s\n", duk_safe_to_string(ctx, -1));
  double milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  duk_destroy_heap(ctx);
  return milliseconds;
}

// The loop of the fire-and-forget path.
std::string bareCalls(long count) { return "for (var i = 0; i < " + std::to_string(count) + "; i++) noop(i);"; }

// The least any promise round trip costs this engine when every call is
// outstanding at once, as in the promise path: two objects per call (the
// call's promise and the one then() answers) held until all have been made,
// then a function called for each.
std::string bareHeldPairs(long count) {
  return "var N = " + std::to_string(count) + R"js(, held = new Array(2 * N);
    for (var i = 0; i < N; i++) { held[2 * i] = {}; held[2 * i + 1] = {}; noop(i); }
    function settled(x) { return x; }
    for (var i = 0; i < N; i++) { settled(held[2 * i]); held[2 * i] = held[2 * i + 1] = undefined; }
  )js";
}

double bestOfThree(const std::string& source) {
  return std::min({bareMilliseconds(source), bareMilliseconds(source), bareMilliseconds(source)});
}

std::string hostBundle(long count) {
  return "var N = " + std::to_string(count) + R"js(;
    var probe = NativeModules.BenchProbe;
    function fireAndForget() {
      var start = Date.now();
      for (var i = 0; i < N; i++) probe.noop(i);
      // The method queue is serial: flush answers once every call ran.
      return probe.flush().then(function () { probe.report('fireAndForget', Date.now() - start); });
    }
    function roundTrips() {
      var start = Date.now();
      var left = N;
      return new Promise(function (resolve) {
        function settled() {
          if (--left === 0) {
            probe.report('promise', Date.now() - start);
            resolve();
          }
        }
        for (var i = 0; i < N; i++) probe.answer(i).then(settled);
      });
    }
    function events() {
      return new Promise(function (resolve) {
        var heard = 0, start = Date.now();
        var subscription = new NativeEventEmitter(probe).addListener('BenchProbe:event', function () {
          if (++heard < N) return;
          probe.report('events', Date.now() - start);
          subscription.remove();
          resolve();
        });
        probe.emitMany(N);
      });
    }
    fireAndForget().then(roundTrips).then(events).then(function () { HostApplication.exit(0); });
  )js";
}

bool runHost(long count) {
  vesk::testing::JsBundleHarness host(hostBundle(count));
  return host.waitForExit(std::chrono::minutes(5)) == 0;
}

void print(const char* what, long count, double milliseconds, double bareRate) {
  double rate = count / (milliseconds / 1000.0);
  std::printf("%-34s %12.0f /s", what, rate);
  if (bareRate > 0) std::printf("   %.2f of the bare loop", rate / bareRate);
  std::printf("\n");
}

}  // namespace

int main(int argc, char* argv[]) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200000;
  // The best of three: the bare loop is short, and the machine may be busy.
  double bare = bestOfThree(bareCalls(count));
  double heldPairs = bestOfThree(bareHeldPairs(count));
  if (!runHost(count)) {
    std::fprintf(stderr, "bench_jshost: the host bundle did not finish\n");
    return 1;
  }
  double bareRate = count / (bare / 1000.0);
  std::printf("%ld calls each\n", count);
  print("bare Duktape native calls", count, bare, 0);
  std::lock_guard lock(gMutex);
  print("fire-and-forget calls", count, gMilliseconds["fireAndForget"], bareRate);
  print("promise round trips", count, gMilliseconds["promise"], bareRate);
  print("  bare: two objects held per call", count, heldPairs, bareRate);
  print("events to a JavaScript listener", count, gMilliseconds["events"], bareRate);
  return 0;
}
