#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs every test; builds with
# ThreadSanitizer and runs the tests labelled "threaded"; then runs the
# fuzzers when the repository has them. Warnings are errors.
#
#   VESK_ASAN_BUILD_DIR  (default: build/asan in the repository)
#   VESK_TSAN_BUILD_DIR  (default: build/tsan)
#   VESK_FUZZ_BUILD      (default: build/fuzz)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
asan=${VESK_ASAN_BUILD_DIR:-$root/build/asan}
tsan=${VESK_TSAN_BUILD_DIR:-$root/build/tsan}
jobs=$(nproc)

"$root/scripts/setup.sh"

echo "== ASan+UBSan: build and every test"
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=address -DVESK_WERROR=ON >/dev/null
cmake --build "$asan" -j"$jobs"
(cd "$asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest -j"$jobs" --output-on-failure)

echo "== TSan: build and the threaded tests"
cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=thread -DVESK_WERROR=ON \
  -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$tsan" -j"$jobs"
# ThreadSanitizer cannot map its shadow memory with the widest address randomisation.
runner=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  runner=(setarch "$(uname -m)" -R)
fi
(cd "$tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  "${runner[@]}" ctest -j"$jobs" -L threaded --output-on-failure)

if [ -f "$root/fuzz/run-fuzzers.sh" ]; then
  echo "== fuzzers"
  VESK_FUZZ_BUILD=${VESK_FUZZ_BUILD:-$root/build/fuzz} bash "$root/fuzz/run-fuzzers.sh"
fi
echo "all tests passed"
