/*
 * Turns SIGINT and SIGTERM into an exit request through a pipe: the handler writes one byte, and a
 * detached watcher thread reads it and calls the current target under the mutex. The first
 * registration creates pipe and thread, and later ones reuse them.
 */
#include "TerminationSignals.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "jshost/JsRuntime.h"

namespace jshost::detail {
namespace {

struct SignalState {
  std::mutex mutex;
  JsRuntime* target = nullptr;
  int pipe[2] = {-1, -1};
  bool watching = false;
  struct sigaction previousInterrupt {};
  struct sigaction previousTerminate {};
};

// Allocated and not destroyed, so the detached watcher can still lock the mutex while the process
// shuts down.
SignalState& signalState() {
  static auto* state = new SignalState();
  return *state;
}

int gSignalWriteEnd = -1;

// Restricted to write(), which is async-signal-safe; locking the mutex here could deadlock if the
// interrupted thread held it.
void onTerminationSignal(int) {
  char byte = 1;
  ssize_t written = write(gSignalWriteEnd, &byte, 1);
  (void)written;
}

void watchSignals(int readEnd) {
  char byte = 0;
  while (read(readEnd, &byte, 1) == 1) {
    SignalState& state = signalState();
    std::lock_guard lock(state.mutex);
    if (state.target) state.target->requestExit(0);
  }
}

}  // namespace

void handleTerminationSignals(JsRuntime* runtime) {
  SignalState& state = signalState();
  std::lock_guard lock(state.mutex);
  if (!state.watching) {
    if (pipe(state.pipe) != 0) return;
    gSignalWriteEnd = state.pipe[1];
    std::thread(watchSignals, state.pipe[0]).detach();
    state.watching = true;
  }
  // With a target already set, the handler is in place; saving the dispositions again would record
  // it as its own predecessor, and release could not restore the original ones.
  bool installed = state.target != nullptr;
  state.target = runtime;
  if (installed) return;
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &state.previousInterrupt);
  sigaction(SIGTERM, &action, &state.previousTerminate);
}

void releaseTerminationSignals(JsRuntime* runtime) {
  SignalState& state = signalState();
  std::lock_guard lock(state.mutex);
  if (state.target != runtime) return;
  state.target = nullptr;
  sigaction(SIGINT, &state.previousInterrupt, nullptr);
  sigaction(SIGTERM, &state.previousTerminate, nullptr);
}

}  // namespace jshost::detail
