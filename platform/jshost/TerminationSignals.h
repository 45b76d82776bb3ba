// SIGINT and SIGTERM as a request to end the runtime that listens for them.
// The handler only writes to a pipe; a watcher thread asks the runtime to
// exit with status 0.
#pragma once

namespace jshost {
class JsRuntime;
}

namespace jshost::detail {

// One runtime listens at a time; the latest one wins.
void handleTerminationSignals(JsRuntime* runtime);
// Puts the previous handlers back when `runtime` is the one listening.
void releaseTerminationSignals(JsRuntime* runtime);

}  // namespace jshost::detail
