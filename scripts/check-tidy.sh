#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the library's sources, compiled as the given
# build compiles them (its compile_commands.json). Every warning is an error, so any fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
jobs=${VEQ_JOBS:-$(nproc)}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no compile_commands.json in $build: build it first (scripts/build.sh)" >&2
  exit 2
fi
# The compile commands are GCC's: its own warning flags mean nothing to clang.
run-clang-tidy -quiet -p "$build" -j "$jobs" -extra-arg=-Wno-unknown-warning-option \
  "^$root/VEQTandrel/.*\.cpp\$"
