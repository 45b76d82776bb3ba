#!/usr/bin/env bash
# The main job: installs what is missing, builds the app, and runs it on its
# default bundle beside the local development service (on 127.0.0.1), whose
# addresses reach the app as settings and the bundle as initial properties,
# with an app container in the work folder. Once the app has ended, prints the
# reminders and calendar events it left in that container's stores. Ends with
# the app's status.
#
#   VESK_BUILD_DIR   build folder (default: build/app in the repository)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD_DIR:-$root/build/app}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target Vesk vesk-dev-service vesk-device-stores

work=$(mktemp -d)
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/dev-service/vesk-dev-service" --settings-file "$work/settings" 2>"$build/dev-service.log" &
service_pid=$!
for _ in $(seq 200); do
  [ -f "$work/settings" ] && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$build/dev-service.log"; exit 1; }
  sleep 0.1
done
[ -f "$work/settings" ] || { echo "the development service did not start"; exit 1; }
while IFS= read -r line; do
  [[ $line =~ ^VESK_[A-Z0-9_]+= ]] && export "$line"
done <"$work/settings"

# The app's container (Documents, Library, tmp) lives in the work folder, so
# that every run starts with empty stores, unless one is given.
export VESK_CONTAINER_ROOT=${VESK_CONTAINER_ROOT:-$work/container}
mkdir -p "$VESK_CONTAINER_ROOT"

status=0
# --echo-now-playing: the run shows each lock-screen publish.
"$build/ios/app/Vesk" --initial-props "$(cat "$work/initial-props.json")" --echo-now-playing || status=$?
echo "Vesk ended with status $status"
echo "What the phone keeps for the app:"
if ! "$build/tools/device-stores/vesk-device-stores" "$VESK_CONTAINER_ROOT" && [ "$status" -eq 0 ]; then
  status=1
fi
exit "$status"
