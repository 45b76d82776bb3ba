/*
 * Drives the JavaScript bridge through a small module and a view manager that exist only for these
 * tests. Static declarations give names and signatures as text, static binders give the C++
 * functions, and the two meet by class name and selector. A call is checked against the declared
 * types first, then runs the bound method, which may settle a promise or send an event. Work is
 * finished by settle() or await(), so tests call one of them before looking at results. The
 * counters are shared by all tests and are therefore compared with a value taken beforehand.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "BridgeHarness.h"
#include "dispatch/Dispatch.h"
#include "jshost/Registry.h"
#include "uikit/UIView.h"

namespace {

using jshost::Array;
using jshost::Dictionary;
using jshost::PromiseReject;
using jshost::PromiseResolve;
using jshost::Value;

// These are atomic so that a module method or constructor running on another thread can write them
// while a test reads.
std::atomic<int> gPings{0};
std::atomic<int> gInvalidations{0};
std::atomic<bool> gCreatedOnMain{false};

// Each method stands for one shape of call: a promise with values, a rejection, no promise, no
// arguments, an event, and containers with a view tag.
class ProbeModule : public jshost::EventEmitter {
 public:
  std::vector<std::string> supportedEvents() const override { return {"Probe:tick"}; }
  void startObserving() override { observing = true; }
  void stopObserving() override { observing = false; }
  void invalidate() override { ++gInvalidations; }

  void echo(const std::string& text, std::int64_t count, PromiseResolve resolve, PromiseReject) {
    resolve(Dictionary{{"text", text}, {"count", count}});
  }
  // Settles twice on purpose, so that a test can count that only the first outcome gets through.
  void fail(std::string code, PromiseResolve resolve, PromiseReject reject) {
    reject(code, "失败了", foundation::Error{"Probe", -3, "detail"});
    resolve(Value(true));  // ignored: the promise is already settled
  }
  void ping(bool) { ++gPings; }
  void selection() { ++gPings; }
  void tick(double n) { sendEvent("Probe:tick", Dictionary{{"n", n}}); }
  // Answers with sizes instead of contents, which makes a null that arrived as an empty container
  // show up as 0.
  void tags(const std::vector<std::string>& list, const Dictionary& options, jshost::ViewTag tag,
            PromiseResolve resolve, PromiseReject) {
    resolve(Dictionary{{"count", list.size()}, {"options", options.size()}, {"tag", tag.value}});
  }

  std::atomic<bool> observing{false};
};

// The initial label and radius are also what a null property must restore, so the tests for null
// depend on "untitled" and 8.
class ProbeView : public uikit::UIView {
 public:
  void setLabel(std::string text) { label = std::move(text); }
  void setRadius(double r) { radius = r; }
  const std::string& currentLabel() const { return label; }
  double currentRadius() const { return radius; }
  std::string label = "untitled";
  double radius = 8;
};

class ProbeViewManager : public jshost::ViewManager {
 public:
  // Records the thread on which the bridge builds the manager, because the declaration asks for
  // setup on the main queue.
  ProbeViewManager() { gCreatedOnMain = dispatch::isMainThread(); }
  std::shared_ptr<uikit::UIView> view() override { return std::make_shared<ProbeView>(); }
  Dictionary constantsToExport() override { return {{"answer", 42}}; }
};

// In the method texts, the resolver and rejecter are part of the selector but not of what
// JavaScript passes: echo takes two arguments there, not four.
const jshost::Declarer probeDeclaration{{
    .className = "ProbeModule",
    .exportedName = "Probe",
    .kind = jshost::BaseKind::eventEmitter,
    .methods =
        {
            {"",
             "echo:(NSString *)text count:(NSInteger)count resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"",
             "fail:(NSString *)code resolver:(HostPromiseResolveBlock)resolve "
             "rejecter:(HostPromiseRejectBlock)reject"},
            {"", "ping:(BOOL)flag"},
            {"", "selection"},
            {"", "tick:(double)n"},
            {"",
             "tags:(NSArray<NSString *> *)list options:(NSDictionary *)options tag:(nonnull NSNumber *)tag "
             "resolver:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject"},
        },
}};

// Each selector here must match, colon for colon, the one that results from the declared text:
// "ping:(BOOL)flag" gives "ping:", and "selection" has no colon because it takes nothing.
const jshost::Binder probeBinding{{
    .className = "ProbeModule",
    .create = [] { return std::make_shared<ProbeModule>(); },
    .methods =
        {
            jshost::method("echo:count:resolver:rejecter:", &ProbeModule::echo),
            jshost::method("fail:resolver:rejecter:", &ProbeModule::fail),
            jshost::method("ping:", &ProbeModule::ping),
            jshost::method("selection", &ProbeModule::selection),
            jshost::method("tick:", &ProbeModule::tick),
            jshost::method("tags:options:tag:resolver:rejecter:", &ProbeModule::tags),
        },
}};

// JavaScript uses the moduleName "ProbeView", without "Manager", and the tests look the module up
// by that name.
const jshost::Declarer probeViewDeclaration{{
    .className = "ProbeViewManager",
    .exportedName = "ProbeViewManager",
    .kind = jshost::BaseKind::viewManager,
    .moduleName = "ProbeView",
    .requiresMainQueueSetup = true,
    .properties = {{"label", "NSString"}, {"radius", "CGFloat"}},
}};

// A property needs the same name here as in the declaration, and its setter and getter must agree
// on the type that the declared one converts to.
const jshost::Binder probeViewBinding{{
    .className = "ProbeViewManager",
    .create = [] { return std::make_shared<ProbeViewManager>(); },
    .properties = {jshost::property("label", &ProbeView::setLabel, &ProbeView::currentLabel),
                   jshost::property("radius", &ProbeView::setRadius, &ProbeView::currentRadius)},
}};

// Declared only: no implementation exists, so JavaScript never sees it.
const jshost::Declarer unbuiltDeclaration{{.className = "UnbuiltModule", .exportedName = "Unbuilt"}};

// The JavaScript name is the part before the first colon. The selector joins all labels with their
// colons, so updateStreamUrl with a second label newUrl becomes "updateStreamUrl:newUrl:".
TEST(MethodText, ParsesNamesSelectorsTypesAndPromiseShape) {
  auto parsed = jshost::parseMethodText("updateStreamUrl:(NSString *)sid newUrl:(NSString *)newUrl");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->jsName, "updateStreamUrl");
  EXPECT_EQ(parsed->selector, "updateStreamUrl:newUrl:");
  EXPECT_EQ(parsed->argNames, (std::vector<std::string>{"sid", "newUrl"}));
  EXPECT_FALSE(parsed->promise);

  auto bare = jshost::parseMethodText("end");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->jsName, "end");
  EXPECT_TRUE(bare->argTypes.empty());

  // The two blocks turn into the promise flag and leave no argument types behind.
  auto promise =
      jshost::parseMethodText("getState:(HostPromiseResolveBlock)resolve rejecter:(HostPromiseRejectBlock)reject");
  ASSERT_TRUE(promise);
  EXPECT_TRUE(promise->promise);
  EXPECT_TRUE(promise->argTypes.empty());

  // An unknown type and an argument without a type make the whole text unparsable.
  EXPECT_FALSE(jshost::parseMethodText("bad:(Widget *)w"));
  EXPECT_FALSE(jshost::parseMethodText("bad:noType"));
}

TEST(Bridge, OnlyDeclaredAndImplementedModulesAreVisible) {
  vesk::testing::BridgeHarness host;
  EXPECT_NE(host.bridge().module("Probe"), nullptr);
  EXPECT_NE(host.bridge().module("ProbeView"), nullptr);
  EXPECT_EQ(host.bridge().module("Unbuilt"), nullptr);
  EXPECT_TRUE(gCreatedOnMain);
}

// A number for an NSInteger loses its fraction, so 7.9 arrives as 7.
TEST(Bridge, PromiseMethodsResolveAndRejectOnce) {
  vesk::testing::BridgeHarness host;
  auto echoed = host.await("Probe", "echo", {"你好", 7.9});
  EXPECT_TRUE(echoed.resolved);
  EXPECT_EQ(echoed.value, Value(Dictionary{{"text", "你好"}, {"count", 7}}));

  // The call is kept in a variable, because await() returns the outcome but the number of
  // settlements has to be read from the call itself.
  auto pending = host.call("Probe", "fail", {"E_TEST"});
  auto failed = host.await(pending);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->resolved);
  EXPECT_EQ(failed->code, "E_TEST");
  EXPECT_EQ(failed->message, "失败了");
  EXPECT_EQ(failed->error, (foundation::Error{"Probe", -3, "detail"}));
  // Letting all work finish first gives the module's second, late answer the chance to be counted
  // by mistake.
  host.settle();
  EXPECT_EQ(pending->settleCount(), 1);
}

// Both methods raise the same counter, hence plus 2. A method without a promise leaves its call
// unsettled even after it has run.
TEST(Bridge, FireAndForgetMethodsRunWithoutPromise) {
  vesk::testing::BridgeHarness host;
  int before = gPings;
  auto ping = host.call("Probe", "ping", {true});
  host.call("Probe", "selection");
  host.settle();
  EXPECT_EQ(gPings, before + 2);
  EXPECT_FALSE(ping->settled());
}

// The error is thrown by call() itself and names the first bad argument, counted from 1. A list
// with one element of the wrong type fails as a whole, so the message says "got array".
TEST(Bridge, WrongArgumentsFailBeforeReachingTheModule) {
  vesk::testing::BridgeHarness host;
  int before = gPings;
  struct Case {
    const char* method;
    Array args;
    const char* message;
  };
  const Case cases[] = {
      {"ping", {"yes"}, "Probe.ping: argument 1 (flag) must be BOOL, got string"},
      {"ping", {}, "Probe.ping was called with 0 arguments but expects 1"},
      {"ping", {Value()}, "Probe.ping: argument 1 (flag) must be BOOL, got null"},
      {"echo", {1, 2}, "Probe.echo: argument 1 (text) must be NSString *, got number"},
      {"echo", {"a", "2"}, "Probe.echo: argument 2 (count) must be NSInteger, got string"},
      {"tags",
       {Array{"a", 1}, Dictionary{}, 3},
       "Probe.tags: argument 1 (list) must be NSArray<NSString *> *, got array"},
      {"tags", {Array{}, Array{}, 3}, "Probe.tags: argument 2 (options) must be NSDictionary *, got array"},
      {"tags", {Array{}, Dictionary{}, Value()}, "Probe.tags: argument 3 (tag) must be nonnull NSNumber *, got null"},
      {"nothing", {}, "Probe has no method nothing"},
  };
  for (const Case& c : cases) {
    try {
      host.bridge().call("Probe", c.method, c.args);
      // Reached only when the call did not throw. It records a failure and goes on, so the
      // remaining cases are still checked.
      ADD_FAILURE() << c.method << " was accepted";
    } catch (const jshost::CallError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // Lets anything queued run before the count is compared, so a call that threw but was still
  // passed on would show.
  host.settle();
  EXPECT_EQ(gPings, before);
}

// Null is accepted for text, lists and dictionaries and reaches the module as an empty value,
// while BOOL and nonnull NSNumber refuse it in the test above.
TEST(Bridge, NullTextAndContainersArriveEmpty) {
  vesk::testing::BridgeHarness host;
  auto outcome = host.await("Probe", "tags", {Value(), Value(), 5});
  EXPECT_EQ(outcome.value, Value(Dictionary{{"count", 0}, {"options", 0}, {"tag", 5}}));
  auto echoed = host.await("Probe", "echo", {Value(), 1});
  EXPECT_EQ(echoed.value["text"], Value(""));
}

// Events sent while nobody listens are dropped, not stored: tick 1 never shows up after listening
// starts, and the first recorded event is tick 2.
TEST(Bridge, EventsFlowOnlyWhileListenedTo) {
  vesk::testing::BridgeHarness host;
  auto probe = host.bridge().moduleAs<ProbeModule>("Probe");
  host.call("Probe", "tick", {1});
  host.settle();
  EXPECT_TRUE(host.events().empty());
  EXPECT_FALSE(probe->observing);

  host.listen("Probe", "Probe:tick");
  // Listeners are counted. After two listens the first unlisten leaves the module observing, and
  // only the second stops it.
  host.listen("Probe", "Probe:tick");
  EXPECT_TRUE(probe->observing);
  host.call("Probe", "tick", {2});
  ASSERT_TRUE(host.waitForEvents("Probe:tick"));
  EXPECT_EQ(host.events()[0].body, Value(Dictionary{{"n", 2}}));

  host.unlisten("Probe");
  EXPECT_TRUE(probe->observing);
  host.unlisten("Probe");
  EXPECT_FALSE(probe->observing);
  host.call("Probe", "tick", {3});
  host.settle();
  EXPECT_EQ(host.events().size(), 1u);

  EXPECT_THROW(host.bridge().addListener("Probe", "Probe:unknown"), jshost::CallError);
}

// Repeating invalidate() must have no effect, and neither must the end of the harness when the
// block closes, so the count is checked once inside and once after it.
TEST(Bridge, InvalidateCallsEveryModuleOnceAndRefusesLaterCalls) {
  int before = gInvalidations;
  {
    vesk::testing::BridgeHarness host;
    host.bridge().invalidate();
    host.bridge().invalidate();
    EXPECT_EQ(gInvalidations, before + 1);
    EXPECT_THROW(host.bridge().call("Probe", "ping", {true}), jshost::CallError);
  }
  EXPECT_EQ(gInvalidations, before + 1);
}

// Creation, attachment and update are requested in a row and settled once. They have to take
// effect in that order for the label to end as "there" and the radius to stay 4.5.
TEST(Bridge, ViewsAreCreatedByManagerFoundByTagAndTakeTypedProperties) {
  vesk::testing::BridgeHarness host;
  auto root = std::make_shared<uikit::UIView>();
  host.bridge().setRootView(root);
  auto tag = host.bridge().createView("ProbeView", {{"label", "hi"}, {"radius", 4.5}});
  host.bridge().addToRootView(tag);
  host.bridge().updateView(tag, {{"label", "there"}});
  host.settle();
  auto view = std::dynamic_pointer_cast<ProbeView>(host.bridge().viewForTag(tag));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->tag(), tag);
  EXPECT_EQ(view->label, "there");
  EXPECT_EQ(view->radius, 4.5);
  EXPECT_EQ(view->superview(), root.get());
  EXPECT_EQ(host.bridge().constantsOf("ProbeView"), (Dictionary{{"answer", 42}}));

  host.bridge().removeView(tag);
  host.settle();
  EXPECT_EQ(host.bridge().viewForTag(tag), nullptr);
  // The test's own pointer keeps the view alive, so it can be seen to have left its parent after
  // the bridge has dropped the tag.
  EXPECT_EQ(view->superview(), nullptr);
}

// One rule for creation and updates: a wrong type throws and leaves the view
// as it was; null gives the property the value a new view has.
TEST(Bridge, ViewPropertiesOfTheWrongTypeThrowAndNullResetsToTheDefault) {
  vesk::testing::BridgeHarness host;
  auto tag = host.bridge().createView("ProbeView", {{"label", "set"}, {"radius", 2}});
  struct Case {
    Dictionary update;
    const char* thrown;  // null when accepted
    const char* label;
    double radius;
  };
  // The cases share one view and build on each other, so their order matters. The second is
  // refused for its radius, and its valid label must not be applied either: "set" stays. The
  // fourth resets the label, and the fifth resets the radius from 2 to 8. An unknown property is
  // ignored without an error.
  const Case cases[] = {
      {{{"radius", "big"}}, "ProbeView: property radius must be CGFloat, got string", "set", 2},
      {{{"label", "kept?"}, {"radius", true}}, "ProbeView: property radius must be CGFloat, got boolean", "set", 2},
      {{{"label", 5}}, "ProbeView: property label must be NSString, got number", "set", 2},
      {{{"label", Value()}}, nullptr, "untitled", 2},
      {{{"radius", Value()}, {"label", "again"}}, nullptr, "again", 8},
      {{{"unknown", 1}}, nullptr, "again", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Value(c.update).toJson());
    try {
      host.bridge().updateView(tag, c.update);
      EXPECT_EQ(c.thrown, nullptr) << "accepted";
    } catch (const jshost::CallError& error) {
      // The fallback text makes an unexpected exception in an accepted case fail with a readable
      // comparison.
      EXPECT_STREQ(error.what(), c.thrown ? c.thrown : "(accepted)");
    }
    host.settle();
    auto view = std::dynamic_pointer_cast<ProbeView>(host.bridge().viewForTag(tag));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->label, c.label);
    EXPECT_EQ(view->radius, c.radius);
  }

  EXPECT_THROW(host.bridge().createView("ProbeView", {{"radius", "big"}}), jshost::CallError);
  // Null at creation gives the same defaults as null in an update.
  auto reset = host.bridge().createView("ProbeView", {{"label", Value()}, {"radius", Value()}});
  host.settle();
  auto fresh = std::dynamic_pointer_cast<ProbeView>(host.bridge().viewForTag(reset));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->label, "untitled");
  EXPECT_EQ(fresh->radius, 8);
}

// The declared kind must be exactly what the instance is. A mismatch counts in both directions,
// and a view manager is not accepted as an event emitter. Problems come back as a list of texts,
// empty when the two agree.
TEST(Registry, TheDeclaredBaseKindMustBeTheModulesOwn) {
  struct Case {
    jshost::BaseKind declared;
    std::shared_ptr<jshost::Module> instance;
    const char* problem;  // null when they agree
  };
  const Case cases[] = {
      {jshost::BaseKind::eventEmitter, std::make_shared<ProbeModule>(), nullptr},
      {jshost::BaseKind::viewManager, std::make_shared<ProbeViewManager>(), nullptr},
      {jshost::BaseKind::plain, std::make_shared<jshost::Module>(), nullptr},
      {jshost::BaseKind::plain, std::make_shared<ProbeModule>(),
       "Kind: declared as a plain module but is an event emitter"},
      {jshost::BaseKind::eventEmitter, std::make_shared<jshost::Module>(),
       "Kind: declared as an event emitter but is a plain module"},
      {jshost::BaseKind::eventEmitter, std::make_shared<ProbeViewManager>(),
       "Kind: declared as an event emitter but is a view manager"},
  };
  for (const Case& c : cases) {
    jshost::ModuleDeclaration declaration{.className = "Kind", .exportedName = "Kind", .kind = c.declared};
    auto problems = jshost::checkBaseKind(declaration, *c.instance);
    if (c.problem) {
      EXPECT_EQ(problems, std::vector<std::string>{c.problem});
    } else {
      EXPECT_TRUE(problems.empty()) << problems.front();
    }
  }
}

}  // namespace
