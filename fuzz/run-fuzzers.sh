#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/<area>/fuzz_*.cpp, one program each)
# with clang under ASan+UBSan in a build folder of its own, runs each for a
# bounded time from an empty corpus, and fails when any target finds a
# crash, a leak or a time-out.
#
#   VESK_FUZZ_BUILD    build folder (default: build-fuzz in the repository)
#   VESK_FUZZ_SECONDS  run time of each target (default: 25)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_FUZZ_BUILD:-$root/build-fuzz}
seconds=${VESK_FUZZ_SECONDS:-25}

mapfile -t targets < <(find "$root/fuzz" -mindepth 2 -name 'fuzz_*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi

# Warnings are the regular builds' business; this build only looks for crashes.
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=address -DVESK_WERROR=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DVESK_BUILD_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
failed=()
for target in "${targets[@]}"; do
  program=$(find "$build/fuzz" -type f -name "$target" -perm -u+x | head -n 1)
  corpus=$(mktemp -d)
  echo "== $target (${seconds}s)"
  if "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$artifacts/$target-" "$corpus" >"$build/$target.log" 2>&1; then
    tail -n 1 "$build/$target.log"
  else
    echo "FAILED: $target (see $build/$target.log)"
    tail -n 30 "$build/$target.log"
    failed+=("$target")
  fi
  rm -rf "$corpus"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi
echo "all ${#targets[@]} fuzz targets ran clean"
