#!/usr/bin/env bash
# Installs what is missing, builds every flavour and runs every test: the unit and end-to-end tests,
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded suites under
# ThreadSanitizer, and each fuzzer for a bounded time. The benchmarks are built, not run: their
# figures inform and never decide a run.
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
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure --no-tests=error --timeout 900

echo "== clang-tidy"
"$root/scripts/check-tidy.sh" "$root/build/release"

echo "== sanitizer build and tests"
"$root/scripts/build.sh" asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The suites that load GLib also unwind fully on each allocation (tests/CMakeLists.txt).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}
ctest --test-dir "$root/build/asan" -j "$jobs" --output-on-failure --no-tests=error --timeout 1800

echo "== thread sanitizer build and the suites that share state between threads"
"$root/scripts/build.sh" tsan
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
  ctest --test-dir "$root/build/tsan" -L 'core|server|pairing|adapters|app' -j "$jobs" --output-on-failure \
  --no-tests=error --timeout 1800

echo "== fuzzers, ${fuzz_seconds}s each"
"$root/scripts/build.sh" fuzz
"$root/scripts/run-fuzzers.sh" "$fuzz_seconds"
echo "all test stages passed"
