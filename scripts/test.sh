#!/usr/bin/env bash
# Installs what is missing, builds every flavour and runs every test: the unit and end-to-end tests,
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzzer for a
# bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VEQ_JOBS:-$(nproc)}
fuzz_seconds=${VEQ_FUZZ_SECONDS:-30}
"$root/scripts/setup-deps.sh"
# The harness test's node run needs a node with zstd in the build tree; only the tests fetch it.
"$root/scripts/setup-node.sh" || echo "test.sh: no node runtime with zstd for the tests (see above)" >&2

echo "== formatting"
"$root/scripts/check-format.sh"

echo "== release build and tests"
"$root/scripts/build.sh" release
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure --timeout 900

echo "== sanitizer build and tests"
"$root/scripts/build.sh" asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}
ctest --test-dir "$root/build/asan" -j "$jobs" --output-on-failure --timeout 1800

echo "== fuzzers, ${fuzz_seconds}s each"
"$root/scripts/build.sh" fuzz
shopt -s nullglob
for source in "$root"/fuzz/*.cpp; do
  name=$(basename "$source" .cpp)
  corpus="$root/build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/seeds/$name" ] && seeds=("$root/fuzz/seeds/$name")
  echo "-- $name"
  (cd "$root/build/fuzz" && ASAN_OPTIONS=detect_leaks=1 "./fuzz/$name" -max_total_time="$fuzz_seconds" \
      -max_len=65536 -rss_limit_mb=2048 -timeout=20 -print_final_stats=0 "$corpus" "${seeds[@]}" 2>&1 | tail -n 3)
done
echo "all test stages passed"
