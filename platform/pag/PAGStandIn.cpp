/*
 * Keeps the settings and the list of live views in one process-wide record, guarded by one mutex.
 * Files and views read it through the detail functions, while the standin functions change it. The
 * mutex is not recursive, so code holding it must not call another function here that locks.
 */
#include "pag/PAGStandIn.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "pag/Playback.h"

namespace pag {
namespace {

constexpr dispatch::Duration kDefaultPlayLength = std::chrono::seconds(1);

struct Simulation {
  std::mutex mutex;
  std::optional<dispatch::Duration> playLength = kDefaultPlayLength;
  std::set<std::string> refused;
  std::vector<PAGView*> views;  // creation order
  bool trace = false;
};

// Never destroyed, so a view that dies during static destruction can still delist itself.
Simulation& simulation() {
  static auto* state = new Simulation();  // lives for the process
  return *state;
}

}  // namespace

// PAGView names this struct as a friend, which lets finish reach the private end().
struct ViewControl {
  static void end(PAGView& view) { view.end(); }
};

namespace detail {

bool isRefused(const std::string& path) {
  std::lock_guard lock(simulation().mutex);
  return simulation().refused.contains(path);
}

std::optional<dispatch::Duration> playLength() {
  std::lock_guard lock(simulation().mutex);
  return simulation().playLength;
}

void enlist(PAGView* view) {
  std::lock_guard lock(simulation().mutex);
  simulation().views.push_back(view);
}

void delist(PAGView* view) {
  std::lock_guard lock(simulation().mutex);
  std::erase(simulation().views, view);
}

void trace(const std::string& line) {
  {
    std::lock_guard lock(simulation().mutex);
    if (!simulation().trace) return;
  }
  std::fprintf(stderr, "pag: %s\n", line.c_str());
}

}  // namespace detail

namespace standin {

void setPlayLength(std::optional<dispatch::Duration> length) {
  std::lock_guard lock(simulation().mutex);
  simulation().playLength = length;
}

void finish(const std::shared_ptr<PAGView>& view) {
  // The block owns a reference, so the view lives until its end has been delivered. The pointer
  // must not be null.
  dispatch::mainQueue()->async([view] { ViewControl::end(*view); });
}

void refuseLoad(const std::string& path) {
  std::lock_guard lock(simulation().mutex);
  simulation().refused.insert(path);
}

std::vector<ViewState> views() {
  std::vector<PAGView*> listed;
  {
    std::lock_guard lock(simulation().mutex);
    // Copied so that the lock is free while the views are queried. The raw pointers stay valid
    // only if no view is destroyed meanwhile.
    listed = simulation().views;
  }
  std::vector<ViewState> states;
  for (PAGView* view : listed) {
    auto shared = std::static_pointer_cast<PAGView>(view->weak_from_this().lock());
    if (!shared) continue;  // not held by a shared pointer
    states.push_back({shared, view->composition() ? view->composition()->path() : std::string(), view->repeatCount(),
                      view->isPlaying(), view->playCount()});
  }
  return states;
}

void traceToStandardError(bool on) {
  std::lock_guard lock(simulation().mutex);
  simulation().trace = on;
}

// The list of views is left alone, since it mirrors living objects rather than a setting.
void reset() {
  std::lock_guard lock(simulation().mutex);
  simulation().playLength = kDefaultPlayLength;
  simulation().refused.clear();
  simulation().trace = false;
}

}  // namespace standin
}  // namespace pag
