// The JavaScript runtime running real bundles (temporary files) over a bridge
// with a probe module: native calls, promises, events, timers, views, exit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "JsBundleHarness.h"
#include "dispatch/Dispatch.h"
#include "jshost/Bridge.h"
#include "jshost/JsRuntime.h"
#include "jshost/Registry.h"
#include "uikit/UIView.h"

namespace {

using jshost::Array;
using jshost::Dictionary;
using jshost::PromiseReject;
using jshost::PromiseResolve;
using jshost::Value;

// What the probe saw; the bundle reports its findings through record().
struct ProbeLog {
  // Guards every field below. The test thread reads them while the bundle may still be calling the
  // module, as the long-task test does when it polls the poke count.
  std::mutex mutex;
  std::map<std::string, Value> records;
  // Holds the value and the number of the last mirror() call for each name. The key is the value's
  // own "name" entry, or an empty text when it has none, so two calls with the same name leave
  // only the later one.
  std::map<std::string, std::pair<Value, double>> mirrored;
  int echoes = 0;
  int pokes = 0;
  std::string lastEchoText;
  int startedObserving = 0;
  int stoppedObserving = 0;
};
// Global because the module is made by the create function of its binding, so a test holds no
// pointer to it. The fixture clears the records and counters before each test.
ProbeLog gLog;

class JsProbeModule : public jshost::EventEmitter {
 public:
  // A subscription to a name outside this list is refused: the "JsProbe:nope" row of kWrongCalls
  // expects a TypeError and no observing started.
  std::vector<std::string> supportedEvents() const override { return {"JsProbe:tick", "JsProbe:mirror"}; }
  void startObserving() override {
    withLog([](ProbeLog& log) { ++log.startedObserving; });
  }
  void stopObserving() override {
    withLog([](ProbeLog& log) { ++log.stoppedObserving; });
  }

  // Updates the log before resolving, so a script that exits from the promise's handler leaves a
  // log that already counts this call. A script passes only text and count; resolve and reject are
  // not among its arguments.
  void echo(const std::string& text, std::int64_t count, PromiseResolve resolve, PromiseReject) {
    withLog([&](ProbeLog& log) {
      ++log.echoes;
      log.lastEchoText = text;
    });
    resolve(Dictionary{{"text", text}, {"count", count}});
  }
  // Rejects without touching the log. In the script the reason is an Error whose code and message
  // are the two texts passed in.
  void fail(const std::string& code, const std::string& message, PromiseResolve, PromiseReject reject) {
    reject(code, message);
  }
  // Only the number of calls is kept. The argument lets a reader of the scripts tell the calls
  // apart and gives the argument checks a double to test.
  void poke(double) {
    withLog([](ProbeLog& log) { ++log.pokes; });
  }
  void tick(double n) { sendEvent("JsProbe:tick", Dictionary{{"n", n}}); }
  // Answers what it got, as the promise's value and as an event.
  void mirror(const Dictionary& value, double n, PromiseResolve resolve, PromiseReject) {
    withLog([&](ProbeLog& log) { log.mirrored[value.count("name") ? value.at("name").asString() : ""] = {value, n}; });
    // Must come before resolve: the crossing test reads the event's body inside the promise's
    // handler and relies on the event having arrived by then.
    sendEvent("JsProbe:mirror", value);
    resolve(Dictionary{{"value", value}, {"n", n}});
  }
  // The way out for everything a script observed. Recording the same key again replaces the
  // earlier value, and the value must be an object: an array is refused before it gets here.
  void record(const std::string& key, const Dictionary& value) {
    withLog([&](ProbeLog& log) { log.records[key] = value; });
  }

 private:
  // Runs the change with the lock held. The mutex is not recursive, so the change must not call
  // recorded() or lock the log again.
  template <class F>
  static void withLog(F change) {
    std::lock_guard lock(gLog.mutex);
    change(gLog);
  }
};

// The view that the UIManager test creates by name. Its label is public so that the test can
// compare it directly after finding the view by tag.
class JsProbeView : public uikit::UIView {
 public:
  void setLabel(std::string text) { label = std::move(text); }
  const std::string& currentLabel() const { return label; }
  // Also the text expected back after a script updates the label to null, so changing it means
  // changing that test as well.
  std::string label = "untitled";
};

// Each call of view() makes a new view, so two createView calls give two independent labels. The
// exported constants are what UIManager.getConstants answers in the script.
class JsProbeViewManager : public jshost::ViewManager {
 public:
  std::shared_ptr<uikit::UIView> view() override { return std::make_shared<JsProbeView>(); }
  Dictionary constantsToExport() override { return {{"answer", 42}}; }
};

// Describes the module to scripts: the name under NativeModules, and each method with its argument
// names and types, which the messages in kWrongCalls quote. Without types and names a signature
// gives the key used in kProbeBinding: "poke:(double)n" becomes "poke:", and "record:(NSString
// *)key value:(NSDictionary *)value" becomes "record:value:". Change both tables together.
const jshost::Declarer kProbeDeclaration{{
    .className = "JsProbeModule",
    .exportedName = "JsProbe",
    .kind = jshost::BaseKind::eventEmitter,
    .methods =
        {
            {"",
             "echo:(NSString *)text count:(NSInteger)count resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "fail:(NSString *)code message:(NSString *)message resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"", "poke:(double)n"},
            {"", "tick:(double)n"},
            {"", "record:(NSString *)key value:(NSDictionary *)value"},
            {"",
             "mirror:(NSDictionary *)value n:(double)n resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// Joins the declared methods to the C++ ones through the same className. Each member function
// takes its parameters in the order of the selector's parts, with resolver and rejecter last where
// the method answers by a promise.
const jshost::Binder kProbeBinding{{
    .className = "JsProbeModule",
    .create = [] { return std::make_shared<JsProbeModule>(); },
    .methods =
        {
            jshost::method("echo:count:resolver:rejecter:", &JsProbeModule::echo),
            jshost::method("fail:message:resolver:rejecter:", &JsProbeModule::fail),
            jshost::method("poke:", &JsProbeModule::poke),
            jshost::method("tick:", &JsProbeModule::tick),
            jshost::method("record:value:", &JsProbeModule::record),
            jshost::method("mirror:n:resolver:rejecter:", &JsProbeModule::mirror),
        },
}};

// A second emitter that sends an event of the same name as the probe's.
class JsOtherModule : public jshost::EventEmitter {
 public:
  // The same name as the probe's event is needed: with different names the subscription test could
  // not show that events are kept apart by module.
  std::vector<std::string> supportedEvents() const override { return {"JsProbe:tick"}; }
  void tick(double n) { sendEvent("JsProbe:tick", Dictionary{{"n", n}}); }
};

const jshost::Declarer kOtherDeclaration{{
    .className = "JsOtherModule",
    .exportedName = "JsOther",
    .kind = jshost::BaseKind::eventEmitter,
    .methods = {{"", "tick:(double)n"}},
}};

const jshost::Binder kOtherBinding{{
    .className = "JsOtherModule",
    .create = [] { return std::make_shared<JsOtherModule>(); },
    .methods = {jshost::method("tick:", &JsOtherModule::tick)},
}};

// Scripts use moduleName, "JsProbeView", for createView and getConstants. The declared type of
// label is the one named in the error when a number or a boolean is given for it.
const jshost::Declarer kProbeViewDeclaration{{
    .className = "JsProbeViewManager",
    .exportedName = "JsProbeViewManager",
    .kind = jshost::BaseKind::viewManager,
    .moduleName = "JsProbeView",
    .requiresMainQueueSetup = true,
    .properties = {{"label", "NSString"}},
}};

// The property name must match the declared one. The setter receives the text from createView and
// updateView.
const jshost::Binder kProbeViewBinding{{
    .className = "JsProbeViewManager",
    .create = [] { return std::make_shared<JsProbeViewManager>(); },
    .properties = {jshost::property("label", &JsProbeView::setLabel, &JsProbeView::currentLabel)},
}};

using vesk::testing::JsBundleHarness;

// Takes the lock itself and returns a copy, so call it before locking gLog.mutex in a test. Asking
// for a key that was never recorded inserts and returns a default Value, so a missing report shows
// up as a failed comparison, but it also adds to records.size().
Value recorded(const std::string& key) {
  std::lock_guard lock(gLog.mutex);
  return gLog.records[key];
}

class JsRuntime : public ::testing::Test {
 protected:
  // The log outlives each test, so what an earlier bundle left must go before the next one starts.
  // Tests that expect zero calls or exactly one record depend on this.
  void SetUp() override {
    std::lock_guard lock(gLog.mutex);
    gLog.records.clear();
    gLog.mirrored.clear();
    gLog.echoes = gLog.pokes = gLog.startedObserving = gLog.stoppedObserving = 0;
  }
};

// Answers what a call threw: {thrown, typeError, message}.
constexpr const char* kAttempt = R"js(
function attempt(fn) {
  try {
    fn();
    return { thrown: false };
  } catch (error) {
    return { thrown: true, typeError: error instanceof TypeError, message: error.message };
  }
}
)js";

// Exit is called only in the rejection handler, which is reached by way of the echo handler that
// returns probe.fail(). Status 0 therefore means that both promises settled as intended.
TEST_F(JsRuntime, PromiseMethodsSettleAndFireAndForgetMethodsAnswerNothing) {
  JsBundleHarness host(R"js(
    var probe = NativeModules.JsProbe;
    var answer = probe.poke(7);
    probe.echo('你好😀\uD83D\uDE00\uD800', 3).then(function (value) {
      probe.record('echo', { value: value, pokeAnswer: typeof answer });
      return probe.fail('E_TEST', '失败了');
    }).then(null, function (error) {
      probe.record('fail', { isError: error instanceof Error, code: error.code, message: error.message });
      HostApplication.exit(0);
    });
  )js");
  ASSERT_EQ(host.waitForExit(), 0);
  // The script records the name of the type, because undefined itself would cross as null and
  // could not be told from a null answer.
  EXPECT_EQ(recorded("echo")["pokeAnswer"], Value("undefined"));
  EXPECT_EQ(recorded("echo")["value"]["count"], Value(3));
  EXPECT_EQ(recorded("fail"), Value(Dictionary{{"isError", true}, {"code", "E_TEST"}, {"message", "失败了"}}));
  // Locked only after the last recorded() call, which takes the same mutex. The other tests keep
  // this order too.
  std::lock_guard lock(gLog.mutex);
  EXPECT_EQ(gLog.pokes, 1);
  // Surrogate pairs arrive as one character, a lone surrogate as U+FFFD.
  EXPECT_EQ(gLog.lastEchoText, "你好😀😀\xEF\xBF\xBD");
}

// A handler that throws rejects only its own derived promise: the settlements
// after it still run their handlers, in the order the calls were made.
TEST_F(JsRuntime, NativeSettlementsRunTheirHandlersInOrderWhenOneThrows) {
  // The first chain throws after pushing 'a', the second pushes 'b' + 2, and the third pushes its
  // code and then returns the promise that the throwing handler rejected. The last handler so
  // receives "in a handler" as its reason and can report both the order and the error.
  JsBundleHarness host(R"js(
    var probe = NativeModules.JsProbe;
    var order = [];
    var thrown = probe.echo('a', 1).then(function () { order.push('a'); throw new Error('in a handler'); });
    probe.echo('b', 2).then(function (value) { order.push('b' + value.count); });
    probe.fail('E_X', 'x').then(null, function (error) {
      order.push(error.code);
      return thrown;
    }).then(null, function (error) {
      probe.record('order', { order: order, reason: error.message });
      HostApplication.exit(0);
    });
  )js");
  ASSERT_EQ(host.waitForExit(), 0);
  EXPECT_EQ(recorded("order"), Value(Dictionary{{"order", Array{"a", "b2", "E_X"}}, {"reason", "in a handler"}}));
}

// The text goes out both as a value and as a key, and comes back through the promise. Comparing
// with === in the script finds any change of encoding on the way.
TEST_F(JsRuntime, TextsFromNativeCodeAreTheStringsJavaScriptWrote) {
  JsBundleHarness host(R"js(
    var probe = NativeModules.JsProbe;
    var text = '表情😀中文';
    var value = { name: 'text', v: text };
    value[text] = 1;
    probe.mirror(value, 0).then(function (back) {
      var v = back.value.v;
      probe.record('text', { same: v === text, length: v.length, high: v.charCodeAt(2), low: v.charCodeAt(3),
                             key: back.value[text] === 1 });
      HostApplication.exit(0);
    });
  )js");
  ASSERT_EQ(host.waitForExit(), 0);
  // JavaScript counts UTF-16 units: two for the first two characters, two for the emoji, two for
  // the last two, so 6 in all. Units 2 and 3 are the halves of the emoji, 0xD83D and 0xDE00.
  EXPECT_EQ(recorded("text"),
            Value(Dictionary{{"same", true}, {"length", 6}, {"high", 0xD83D}, {"low", 0xDE00}, {"key", true}}));
}

// The same reading of a value on both sides: NaN, -0 and the infinities by
// name, texts quoted, object keys in order.
std::string describe(const Value& value) {
  // The results are compared as text because NaN is not equal to itself and -0 equals 0, so
  // comparing the numbers directly would fail for the one and miss a lost sign on the other.
  switch (value.type()) {
    case Value::Type::number: {
      double n = value.asNumber();
      if (std::isnan(n)) return "NaN";
      if (std::isinf(n)) return n > 0 ? "Infinity" : "-Infinity";
      // Both zeros compare equal to 0, so only the sign bit tells them apart.
      if (n == 0 && std::signbit(n)) return "-0";
      return value.toJson();
    }
    case Value::Type::array: {
      std::string text = "[";
      // A text longer than the opening bracket already holds an element, so commas go only between
      // elements and an empty array gives "[]".
      for (const Value& element : value.asArray()) text += (text.size() > 1 ? "," : "") + describe(element);
      return text + "]";
    }
    case Value::Type::dictionary: {
      std::string text = "{";
      // The script's describe() sorts its keys so that both sides list them alike; a change of
      // order here would need the same change there.
      for (const auto& [key, element] : value.asDictionary()) {
        text += (text.size() > 1 ? "," : "") + key + ":" + describe(element);
      }
      return text + "}";
    }
    default:
      return value.toJson();
  }
}

// NaN is the one value for which x !== x holds, and 1 / x is -Infinity for -0. null is tested
// first because its typeof is 'object', and arrays come before other objects for the same reason.
// undefined and functions keep names of their own, so one that came back without turning into null
// would be noticed.
constexpr const char* kDescribe = R"js(
function describe(x) {
  if (x === null) return 'null';
  if (x === undefined) return 'undefined';
  if (typeof x === 'number') return x !== x ? 'NaN' : x === 0 && 1 / x < 0 ? '-0' : String(x);
  if (typeof x === 'string') return JSON.stringify(x);
  if (x instanceof Array) return '[' + x.map(describe).join(',') + ']';
  if (typeof x === 'object') {
    return '{' + Object.keys(x).sort().map(function (k) { return k + ':' + describe(x[k]); }).join(',') + '}';
  }
  return typeof x;
}
)js";

struct CrossingCase {
  // Pasted between single quotes into the script and used as the key of results, events and
  // gLog.mirrored, so it must be unique and contain no quote.
  const char* name;
  const char* expression;  // JavaScript
  const char* native;      // what the module reads
  const char* back;        // what JavaScript reads of the module's answer and event
  bool number;             // also passed as a number argument
};

// undefined and functions become null wherever they stand. A key holding undefined is kept, as in
// a:null, where JSON.stringify would drop it. The numbers JSON has no form for, NaN and the
// infinities, arrive as themselves, also inside arrays and objects.
const CrossingCase kCrossingCases[] = {
    {"nan", "NaN", "NaN", "NaN", true},
    {"infinity", "Infinity", "Infinity", "Infinity", true},
    {"minusInfinity", "-Infinity", "-Infinity", "-Infinity", true},
    {"minusZero", "-0", "-0", "-0", true},
    {"twoToThe53", "Math.pow(2, 53)", "9007199254740992", "9007199254740992", true},
    {"half", "-0.5", "-0.5", "-0.5", true},
    {"undefined", "undefined", "null", "null", false},
    {"null", "null", "null", "null", false},
    {"text", "'文字 😀'", "\"文字 😀\"", "\"文字 😀\"", false},
    {"array", "[NaN, undefined, null, -0, Infinity, Math.pow(2, 53)]", "[NaN,null,null,-0,Infinity,9007199254740992]",
     "[NaN,null,null,-0,Infinity,9007199254740992]", false},
    {"object", "{ a: undefined, b: NaN, c: { d: -Infinity, e: [undefined] } }",
     "{a:null,b:NaN,c:{d:-Infinity,e:[null]}}", "{a:null,b:NaN,c:{d:-Infinity,e:[null]}}", false},
    {"function", "[function () {}]", "[null]", "[null]", false},
};

TEST_F(JsRuntime, ValuesCrossBothWaysAsJavaScriptHoldsThem) {
  std::string source = std::string(kDescribe) + "var cases = [];\n";
  for (const CrossingCase& c : kCrossingCases) {
    // The first row becomes: cases.push({ name: 'nan', number: true, make: function () { return
    // NaN; } }); the function delays the evaluation until the case is run.
    source += "cases.push({ name: '" + std::string(c.name) + "', number: " + (c.number ? "true" : "false") +
              ", make: function () { return " + c.expression + "; } });\n";
  }
  // The listener is added before the first mirror() call, since events sent without a listener are
  // not delivered. Each answer lowers left by one, and the twelfth, the last, fills in the events
  // and records everything at once. Cases that are not numbers pass 0 for n, which is not checked.
  source += R"js(
    var probe = NativeModules.JsProbe;
    var events = {};
    new NativeEventEmitter(probe).addListener('JsProbe:mirror', function (body) { events[body.name] = body; });
    var results = {};
    var left = cases.length;
    cases.forEach(function (c) {
      var v = c.make();
      probe.mirror({ name: c.name, v: v }, c.number ? v : 0).then(function (back) {
        results[c.name] = { back: describe(back.value.v), n: describe(back.n) };
        if (--left > 0) return;
        // Each event was sent before its promise was settled, so all are here.
        Object.keys(results).forEach(function (name) { results[name].event = describe(events[name].v); });
        probe.record('crossing', results);
        HostApplication.exit(0);
      });
    });
  )js";
  JsBundleHarness host(source);
  ASSERT_EQ(host.waitForExit(), 0);
  Value results = recorded("crossing");
  std::lock_guard lock(gLog.mutex);
  for (const CrossingCase& c : kCrossingCases) {
    SCOPED_TRACE(c.name);
    // A case that never reached the module gets an empty entry here, so it fails the comparisons
    // below under its own trace name.
    const auto& [value, n] = gLog.mirrored[c.name];
    EXPECT_EQ(describe(value["v"]), c.native);
    EXPECT_EQ(results[c.name]["back"].asString(), c.back);
    EXPECT_EQ(results[c.name]["event"].asString(), c.back);
    if (c.number) {
      EXPECT_EQ(describe(n), c.native);
      EXPECT_EQ(results[c.name]["n"].asString(), c.back);
    }
  }
}

struct WrongCall {
  // Pasted as statements into a try block, so it may hold several, as the cyclic row does.
  const char* call;  // JavaScript, with `probe` the probe module
  const char* name;  // of the error thrown
  const char* message;
};

// poke(undefined) passes one argument, read as null, while poke() passes none, so the messages
// differ. NaN, 1e300 and -Infinity are numbers but fit no integer, hence "got number" for an
// integer argument. An object holding itself is stopped by the depth limit of 64, and an error
// thrown by a getter comes through with its own type and message.
const WrongCall kWrongCalls[] = {
    {"probe.poke(undefined)", "TypeError", "JsProbe.poke: argument 1 (n) must be double, got null"},
    {"probe.poke('1')", "TypeError", "JsProbe.poke: argument 1 (n) must be double, got string"},
    {"probe.poke()", "TypeError", "JsProbe.poke was called with 0 arguments but expects 1"},
    {"probe.echo(5, 3)", "TypeError", "JsProbe.echo: argument 1 (text) must be NSString *, got number"},
    {"probe.echo('a', NaN)", "TypeError", "JsProbe.echo: argument 2 (count) must be NSInteger, got number"},
    {"probe.echo('a', 1e300)", "TypeError", "JsProbe.echo: argument 2 (count) must be NSInteger, got number"},
    {"probe.echo('a', -Infinity)", "TypeError", "JsProbe.echo: argument 2 (count) must be NSInteger, got number"},
    {"probe.echo('a', '3')", "TypeError", "JsProbe.echo: argument 2 (count) must be NSInteger, got string"},
    {"probe.record('k', [1])", "TypeError", "JsProbe.record: argument 2 (value) must be NSDictionary *, got array"},
    {"var cyclic = {}; cyclic.self = cyclic; probe.record('k', cyclic)", "TypeError",
     "a value nested deeper than 64 levels, or holding itself, cannot cross to native code"},
    {"probe.record('k', Object.defineProperty({}, 'x', { enumerable: true, get: function () { "
     "throw new RangeError('from a getter'); } }))",
     "RangeError", "from a getter"},
    {"UIManager.updateView(1e300, {})", "TypeError", "UIManager.updateView: the view tag must be an integer"},
    {"UIManager.addToRootView(NaN)", "TypeError", "UIManager.addToRootView: the view tag must be an integer"},
    {"UIManager.removeView(-Infinity)", "TypeError", "UIManager.removeView: the view tag must be an integer"},
    {"new NativeEventEmitter(probe).addListener('JsProbe:nope', function () {})", "TypeError",
     "`JsProbe:nope` is not a supported event type for JsProbe"},
    {"new NativeEventEmitter()", "Error", "`new NativeEventEmitter()` requires a non-null argument."},
    {"new NativeEventEmitter(NativeModules.JsProbeView)", "TypeError",
     "`new NativeEventEmitter()` requires a native module that sends events"},
    {"new NativeEventEmitter({ addListener: function () {} })", "TypeError",
     "`new NativeEventEmitter()` requires a native module that sends events"},
};

TEST_F(JsRuntime, WrongCallsThrowAndNeverReachTheModule) {
  std::string source = R"js(
    var probe = NativeModules.JsProbe;
    var outcomes = {};
  )js";
  for (const WrongCall& c : kWrongCalls) {
    // Each call has its own try, so one throw does not skip the rest. The row's index, taken from
    // its address, is the key: row 0 writes outcomes[0]. This needs c to be a reference into the
    // table, not a copy. A call that wrongly succeeds reports 'accepted'.
    source += "try { " + std::string(c.call) + "; outcomes[" + std::to_string(&c - kWrongCalls) +
              "] = 'accepted'; } catch (error) { outcomes[" + std::to_string(&c - kWrongCalls) +
              "] = error.name + ': ' + error.message; }\n";
  }
  source += "probe.record('outcomes', outcomes); HostApplication.exit(0);";
  JsBundleHarness host(source);
  ASSERT_EQ(host.waitForExit(), 0);
  Value outcomes = recorded("outcomes");
  for (const WrongCall& c : kWrongCalls) {
    EXPECT_EQ(outcomes[std::to_string(&c - kWrongCalls)], Value(std::string(c.name) + ": " + c.message)) << c.call;
  }
  std::lock_guard lock(gLog.mutex);
  EXPECT_EQ(gLog.echoes, 0);
  EXPECT_EQ(gLog.pokes, 0);
  // The single record is the outcomes object, so none of the refused record('k', ...) calls got
  // through.
  EXPECT_EQ(gLog.records.size(), 1u);
  // The subscription to an unsupported event was refused before the module was told to start
  // observing.
  EXPECT_EQ(gLog.startedObserving, 0);
}

// Two modules send an event of the same name; each subscription hears only
// its own module's.
TEST_F(JsRuntime, ASubscriptionHearsOnlyTheModuleItWasMadeFor) {
  // The calls interleave the modules on purpose of the check: other sends 2 and 3, probe sends 1
  // between them. The 50 ms wait and the round trip of the echo leave time for a misdirected event
  // to arrive, so the lists show both what was heard and what was not.
  JsBundleHarness host(R"js(
    var probe = NativeModules.JsProbe, other = NativeModules.JsOther;
    var heard = { probe: [], other: [] };
    new NativeEventEmitter(probe).addListener('JsProbe:tick', function (e) { heard.probe.push(e.n); });
    new NativeEventEmitter(other).addListener('JsProbe:tick', function (e) { heard.other.push(e.n); });
    other.tick(2);
    probe.tick(1);
    other.tick(3);
    setTimeout(function () {
      probe.echo('', 0).then(function () {
        probe.record('heard', heard);
        HostApplication.exit(0);
      });
    }, 50);
  )js");
  ASSERT_EQ(host.waitForExit(), 0);
  EXPECT_EQ(recorded("heard"), Value(Dictionary{{"probe", jshost::Array{1}}, {"other", jshost::Array{2, 3}}}));
}

// The calls of a task go over together, but a long task does not hold them
// to its end: a call made once 5 ms have passed hands over those before it.
TEST_F(JsRuntime, ALongTaskHandsItsCallsOverBeforeItEnds) {
  // poke(1) is made at the start of the task and poke(2) some 50 ms in, past the limit, so both
  // should reach the module while the script is still in its busy loop of 4000 ms.
  JsBundleHarness host(R"js(
    var probe = NativeModules.JsProbe;
    function busy(ms) { var until = Date.now() + ms; while (Date.now() < until) {} }
    probe.poke(1);
    busy(50);
    probe.poke(2);
    busy(4000);
    HostApplication.exit(0);
  )js");
  auto pokes = [] {
    std::lock_guard lock(gLog.mutex);
    return gLog.pokes;
  };
  // Must stay shorter than the busy loop: after 3 of its 4 seconds, calls held back to the end of
  // the task would still be missing and the count below 2.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (pokes() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pokes(), 2) << "the calls waited for the end of the task";
  ASSERT_EQ(host.waitForExit(), 0);
}

TEST_F(JsRuntime, EventsArriveOnlyWhileListenedTo) {
  // tick(0) is sent before there is a listener and is not heard. tick(1) reaches the handler,
  // which removes its own subscription before it calls tick(2), so seen holds just 1.
  JsBundleHarness host(R"js(
    var probe = NativeModules.JsProbe;
    var emitter = new NativeEventEmitter(probe);
    var seen = [];
    probe.tick(0);
    var subscription = emitter.addListener('JsProbe:tick', function (event) {
      seen.push(event.n);
      subscription.remove();
      probe.tick(2);
      // Answered after tick(2) ran on the same queue, so its event would be here by now.
      probe.echo('', 0).then(function () {
        probe.record('ticks', { seen: seen });
        HostApplication.exit(0);
      });
    });
    probe.tick(1);
  )js");
  ASSERT_EQ(host.waitForExit(), 0);
  EXPECT_EQ(recorded("ticks")["seen"], Value(jshost::Array{1}));
  std::lock_guard lock(gLog.mutex);
  // One subscription was added and removed, so each callback ran once; the ticks sent while nobody
  // listened started nothing.
  EXPECT_EQ(gLog.startedObserving, 1);
  EXPECT_EQ(gLog.stoppedObserving, 1);
}

TEST_F(JsRuntime, TimersRunInDueOrderAfterMicrotasksAndCanBeCleared) {
  // The delay of -5 counts as 0, so 't0b' follows 't0:xy' in the order they were set instead of
  // overtaking it. The microtask queued inside that timer runs before the 30 ms timer. The timer
  // of 60 ms is due last, so it records the finished log, in which the cleared one is missing.
  JsBundleHarness host(R"js(
    var log = [];
    setTimeout(function () { log.push('t30'); }, 30);
    setTimeout(function (a, b) { log.push('t0:' + a + b); }, 0, 'x', 'y');
    setTimeout(function () {
      log.push('t0b');
      Promise.resolve().then(function () { log.push('micro in timer'); });
    }, -5);
    var cleared = setTimeout(function () { log.push('cleared'); }, 5);
    clearTimeout(cleared);
    Promise.resolve().then(function () { log.push('micro'); });
    log.push('sync');
    setTimeout(function () {
      NativeModules.JsProbe.record('timers', { log: log });
      HostApplication.exit(0);
    }, 60);
  )js");
  ASSERT_EQ(host.waitForExit(), 0);
  EXPECT_EQ(recorded("timers")["log"], Value(jshost::Array{"sync", "micro", "t0:xy", "t0b", "micro in timer", "t30"}));
}

struct PromiseCase {
  const char* name;
  const char* expression;  // evaluates to a promise or a value
  // Compared as text with what JSON.stringify gives, so spacing and key order count.
  const char* outcome;     // JSON of {fulfilled: value} or {rejected: reason}
};

// In selfResolutionRejects the handler runs later, when p is already assigned, and so returns the
// very promise it is to settle. In chainsInterleave a2 is queued only once a1 has run, by which
// time b1 is already waiting, which gives a1, b1, a2, b2.
const PromiseCase kPromiseCases[] = {
    {"resolvedValue", "Promise.resolve(1)", R"({"fulfilled":1})"},
    {"rejectedReason", "Promise.reject('no')", R"({"rejected":"no"})"},
    {"thenChains", "Promise.resolve(1).then(function (v) { return v + 1; })", R"({"fulfilled":2})"},
    {"throwInThenRejects", "Promise.resolve(1).then(function () { throw new Error('boom'); })",
     R"({"rejected":"Error: boom"})"},
    {"catchRecovers", "Promise.reject('x').catch(function (e) { return e + '!'; })", R"({"fulfilled":"x!"})"},
    {"catchPassesValuesOn", "Promise.resolve(5).catch(function () { return 0; })", R"({"fulfilled":5})"},
    {"nonFunctionHandlersPassOn", "Promise.resolve(4).then(null, null).then(undefined)", R"({"fulfilled":4})"},
    {"firstSettlementWins", "new Promise(function (resolve, reject) { resolve(1); resolve(2); reject(3); })",
     R"({"fulfilled":1})"},
    {"executorThrowRejects", "new Promise(function () { throw new Error('in executor'); })",
     R"({"rejected":"Error: in executor"})"},
    {"throwAfterResolveIgnored", "new Promise(function (resolve) { resolve('kept'); throw new Error('late'); })",
     R"({"fulfilled":"kept"})"},
    {"thenableAdopted", "Promise.resolve({ then: function (resolve) { resolve(7); } })", R"({"fulfilled":7})"},
    {"thenableRejects", "Promise.resolve({ then: function (resolve, reject) { reject('bad'); } })",
     R"({"rejected":"bad"})"},
    {"thenableSettlesOnce",
     "Promise.resolve({ then: function (resolve, reject) { resolve(8); reject(9); throw 10; } })",
     R"({"fulfilled":8})"},
    {"thenGetterThrowRejects",
     "new Promise(function (resolve) { resolve(Object.defineProperty({}, 'then', { get: function () { throw 'got'; } "
     "})); })",
     R"({"rejected":"got"})"},
    {"nestedPromiseAdopted", "new Promise(function (resolve) { resolve(Promise.reject('inner')); })",
     R"({"rejected":"inner"})"},
    {"selfResolutionRejects",
     "(function () { var p = Promise.resolve().then(function () { return p; }); return p; })()",
     R"({"rejected":"TypeError: A promise cannot be resolved with itself"})"},
    {"allKeepsOrder", "Promise.all([1, Promise.resolve(2), { then: function (r) { r(3); } }])",
     R"({"fulfilled":[1,2,3]})"},
    {"allRejectsWithFirstReason",
     "Promise.all([Promise.resolve(1), Promise.reject('first'), Promise.reject('second')])", R"({"rejected":"first"})"},
    {"allOfNothing", "Promise.all([])", R"({"fulfilled":[]})"},
    {"resolveKeepsPromises", "(function () { var p = Promise.resolve(1); return Promise.resolve(p) === p; })()",
     R"({"fulfilled":true})"},
    {"handlersRunLater",
     "(function () { var order = []; var p = Promise.resolve().then(function () { order.push('then'); }); "
     "order.push('sync'); return p.then(function () { return order; }); })()",
     R"({"fulfilled":["sync","then"]})"},
    {"chainsInterleave",
     "(function () { var order = []; function step(name) { return function () { order.push(name); }; } "
     "var a = Promise.resolve().then(step('a1')).then(step('a2')); "
     "var b = Promise.resolve().then(step('b1')).then(step('b2')); "
     "return Promise.all([a, b]).then(function () { return order; }); })()",
     R"({"fulfilled":["a1","b1","a2","b2"]})"},
    {"callWithoutNewThrows",
     "(function () { try { Promise(function () {}); return 'no'; } catch (e) { return e.name; } })()",
     R"({"fulfilled":"TypeError"})"},
};

TEST_F(JsRuntime, PromiseFollowsTheStandardSemantics) {
  // Turns either result into a fulfilled value, so every case that settles is counted. Errors are
  // turned into text first because JSON.stringify would leave out their message.
  std::string source = R"js(
    function outcome(promise) {
      return promise.then(function (value) { return { fulfilled: value }; }, function (reason) {
        return { rejected: reason instanceof Error ? String(reason) : reason };
      });
    }
    var cases = {};
  )js";
  for (const PromiseCase& c : kPromiseCases) {
    // The expression is wrapped in a function and called from a then handler, so one that throws
    // at once becomes a rejection of its own case and does not stop the script.
    source += "cases['" + std::string(c.name) + "'] = function () { return " + c.expression + "; };\n";
  }
  // Exit waits for the last result: a promise that never settles would keep left above 0 and the
  // script from exiting.
  source += R"js(
    var results = {};
    var names = Object.keys(cases);
    var left = names.length;
    names.forEach(function (name) {
      outcome(Promise.resolve().then(cases[name])).then(function (result) {
        results[name] = JSON.stringify(result);
        if (--left === 0) {
          NativeModules.JsProbe.record('promises', results);
          HostApplication.exit(0);
        }
      });
    });
  )js";
  JsBundleHarness host(source);
  ASSERT_EQ(host.waitForExit(), 0);
  Value results = recorded("promises");
  for (const PromiseCase& c : kPromiseCases) {
    EXPECT_EQ(results[c.name].asString(), c.outcome) << c.name;
  }
}

TEST_F(JsRuntime, UIManagerCreatesAndUpdatesViewsOverTheBridge) {
  // createView answers the tag at once, so the script can use it in its next call. The refused
  // update with false comes after the label was set to 'there', and the later check of that text
  // shows that it changed nothing.
  JsBundleHarness host(std::string(kAttempt) + R"js(
    var tag = UIManager.createView('JsProbeView', { label: 'hello' });
    UIManager.addToRootView(tag);
    UIManager.updateView(tag, { label: 'there' });
    var reset = UIManager.createView('JsProbeView', { label: 'gone' });
    UIManager.updateView(reset, { label: null });
    NativeModules.JsProbe.record('views', {
      tag: tag,
      reset: reset,
      constants: UIManager.getConstants('JsProbeView'),
      wrongProperty: attempt(function () { UIManager.createView('JsProbeView', { label: 5 }); }),
      wrongUpdate: attempt(function () { UIManager.updateView(tag, { label: false }); }),
      unknownView: attempt(function () { UIManager.createView('NoSuchView', {}); })
    });
    HostApplication.exit(0);
  )js");
  ASSERT_EQ(host.waitForExit(), 0);
  Value views = recorded("views");
  EXPECT_EQ(views["constants"], Value(Dictionary{{"answer", 42}}));
  EXPECT_EQ(views["wrongProperty"]["message"], Value("JsProbeView: property label must be NSString, got number"));
  EXPECT_EQ(views["wrongUpdate"],
            Value(Dictionary{{"thrown", true},
                             {"typeError", true},
                             {"message", "JsProbeView: property label must be NSString, got boolean"}}));
  // The tags come from the script's own record and are looked up in the bridge while host is still
  // alive. The cast also shows that the manager's view() made the view.
  auto reset = std::dynamic_pointer_cast<JsProbeView>(host.bridge().viewForTag(views["reset"].asNumber()));
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->label, "untitled");
  EXPECT_EQ(views["unknownView"]["message"], Value("no native module named NoSuchView"));
  auto view = std::dynamic_pointer_cast<JsProbeView>(host.bridge().viewForTag(views["tag"].asNumber()));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->label, "there");
  // Checks that addToRootView really attached the view, which its tag alone would not show.
  EXPECT_EQ(view->superview(), host.rootView().get());
}

TEST_F(JsRuntime, RunApplicationCallsTheRegisteredComponentWithItsRootTag) {
  JsBundleHarness host(R"js(
    AppRegistry.registerComponent('main', function () {
      return function (props) {
        NativeModules.JsProbe.record('main', { rootTag: props.rootTag, greeting: props.greeting });
        HostApplication.exit(0);
      };
    });
  )js");
  // Called from the test's side, not by the script. The registered function returns the component,
  // which is then called with the entries of initialProps beside rootTag, so greeting is read as
  // props.greeting and not under initialProps.
  host.runtime().runApplication("main", {{"rootTag", 1}, {"initialProps", Dictionary{{"greeting", "hi"}}}});
  ASSERT_EQ(host.waitForExit(), 0);
  EXPECT_EQ(recorded("main"), Value(Dictionary{{"rootTag", 1}, {"greeting", "hi"}}));
}

TEST_F(JsRuntime, ExitEndsTheScriptWhereItStands) {
  // The first script exits in the middle of its main code, with a microtask and a timer already
  // queued; the second exits inside a microtask with another one waiting. Any poke that still ran
  // would raise the count, which must be 0 after both.
  for (const char* source : {
           R"js(
             setTimeout(function () { NativeModules.JsProbe.poke(2); }, 0);
             Promise.resolve().then(function () { NativeModules.JsProbe.poke(3); });
             HostApplication.exit(9);
             NativeModules.JsProbe.poke(1);
           )js",
           R"js(
             Promise.resolve().then(function () { HostApplication.exit(9); });
             Promise.resolve().then(function () { NativeModules.JsProbe.poke(1); });
           )js",
       }) {
    JsBundleHarness host(source);
    // Status 9 differs from the 0 of the other scripts and from the 1 of a bundle that fails to
    // load, so it can only come from the script's own exit call.
    EXPECT_EQ(host.waitForExit(), 9);
    // Declared after host, so it is released before host is destroyed at the end of each round.
    std::lock_guard lock(gLog.mutex);
    EXPECT_EQ(gLog.pokes, 0) << source;
  }
}

TEST_F(JsRuntime, BundlesThatCannotBeLoadedEndWithStatusOne) {
  // BundleFile names a path to load, while a plain text, as for the broken bundle, is the source
  // itself. The three cases are a path that does not exist, a source that does not parse, and a
  // path that is a folder.
  JsBundleHarness missing(JsBundleHarness::BundleFile{"/nonexistent/bundle.js"});
  EXPECT_EQ(missing.waitForExit(), 1);
  JsBundleHarness broken("var = ;");
  EXPECT_EQ(broken.waitForExit(), 1);
  // Declared before the harness that uses its path, so it is destroyed after it.
  vesk::testing::TempFolder folder;
  JsBundleHarness aFolder(JsBundleHarness::BundleFile{folder.path()});
  EXPECT_EQ(aFolder.waitForExit(), 1);
}

}  // namespace
