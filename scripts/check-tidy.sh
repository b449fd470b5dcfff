#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy (tests/, bench/ and fuzz/ relax a few in their own)
# over every source of ours: the library, the launcher, the tests, the benchmarks and the fuzzers,
# each file compiled as its build compiles it. Only the fuzz build (clang) compiles the fuzzers, so
# their commands come from it, configured here when it is missing. Every warning is an error, so any
# fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" 2>/dev/null && pwd) || build=${1:-$root/build/release}
fuzz=$root/build/fuzz
jobs=${VEQ_JOBS:-$(nproc)}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no compile_commands.json in $build: build it first (scripts/build.sh)" >&2
  exit 2
fi
if [ ! -f "$fuzz/compile_commands.json" ]; then
  VEQ_CONFIGURE_ONLY=1 "$root/scripts/build.sh" fuzz
fi

# One compilation database for both: the given build's commands, and the fuzz build's for the fuzzers.
merged=$(mktemp -d)
trap 'rm -rf "$merged"' EXIT
python3 - "$build/compile_commands.json" "$fuzz/compile_commands.json" "$root/fuzz/" >"$merged/compile_commands.json" <<'PY'
import json, sys
main, fuzz, fuzz_dir = sys.argv[1:]
commands = [c for c in json.load(open(main)) if not c["file"].startswith(fuzz_dir)]
commands += [c for c in json.load(open(fuzz)) if c["file"].startswith(fuzz_dir)]
json.dump(commands, sys.stdout)
PY

# The compile commands are GCC's (the fuzzers' clang's): GCC's own warning flags mean nothing to clang.
# Our headers are checked where our sources include them: the library's (also through the layers'
# include folders in the build tree) and those of the tests, benchmarks and fuzzers.
run-clang-tidy -quiet -p "$merged" -j "$jobs" -extra-arg=-Wno-unknown-warning-option \
  -header-filter="/VEQTandrel/|^$root/(tests|bench|fuzz)/" "^$root/(VEQTandrel|main|tests|bench|fuzz)/.*\.cpp\$"
