#!/usr/bin/env bash
# Runs every fuzzer of the fuzz build (scripts/build.sh fuzz) for the given number of seconds each
# (default 30). A fuzzer that fails shows its whole report, the sanitizer's stack included; the
# others still run, and the script fails at the end when any did. Inputs that made one fail are
# kept in build/fuzz/artifacts/<fuzzer>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build="$root/build/fuzz"
# Inputs long enough to cross the connection's 2 MiB line cap (2097152 bytes).
max_len=$((2 * 1024 * 1024 + 4096))
# The fuzz build halts on undefined behaviour by its own -fno-sanitize-recover; no sanitizer option
# set for another stage reaches the fuzzers.
fuzz_env=(env -u LSAN_OPTIONS ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1)
failed=()
shopt -s nullglob
for source in "$root"/fuzz/*.cpp; do
  name=$(basename "$source" .cpp)
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  seeds=()
  [ -d "$root/fuzz/seeds/$name" ] && seeds=("$root/fuzz/seeds/$name")
  echo "-- $name"
  if (cd "$build" && "${fuzz_env[@]}" "./fuzz/$name" -max_total_time="$seconds" -max_len="$max_len" \
        -rss_limit_mb=2048 -timeout=20 -print_final_stats=0 -artifact_prefix="$artifacts/" \
        "$corpus" "${seeds[@]}") >"$log" 2>&1; then
    grep -E "^(#[0-9]+|Done )" "$log" | tail -n 2
  else
    cat "$log"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzers that failed: ${failed[*]} (their inputs are in $build/artifacts)" >&2
  exit 1
fi
