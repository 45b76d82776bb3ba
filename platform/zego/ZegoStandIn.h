// Controls of the engine stand-in, for tests and the development runner:
// the ordered log of every call the engines received, the engines still
// alive, the views they draw on, the callbacks, and when destroys complete.
// The app sign never reaches the log.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zego/ZegoEngine.h"

namespace zego::standin {

// Forgets every engine, the log and the controls below.
void reset();

// Each entry is "eN call arguments", N numbering the engines from 1 in
// creation order; a refused creation is logged without a number.
std::vector<std::string> calls();
// The calls of engine N, without the "eN " prefix.
std::vector<std::string> callsOf(int engine);
void clearCalls();

// Engines created and not yet destroyed, in creation order.
std::vector<int> liveEngines();
// The number of the engine created last; 0 before the first.
int lastEngine();
// Compares without revealing the sign.
bool hasAppSign(int engine, std::string_view sign);
// The views the engine draws on now: its preview's and its played streams'.
std::vector<const uikit::UIView*> drawnViews(int engine);

// The next creation answers no engine.
void failNextCreate();
// What audioRouteType answers from now on (0 at start).
void setAudioRoute(int route);

// While held, destroy completions wait for releaseDestroys.
void holdDestroys(bool hold);
std::size_t heldDestroys();
void releaseDestroys();

// Runs the callback with the engine's handler on the engine's thread; nothing
// happens when the engine has no handler any more.
void fire(int engine, std::function<void(EventHandler&)> callback);
// Waits until the engine's thread has run everything queued so far.
void waitIdle();

}  // namespace zego::standin
