#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>: release (default), asan, tsan or fuzz.
# VEQ_CONFIGURE_ONLY=1 stops after configuring (its compile_commands.json is then there).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
dir="$root/build/$flavour"
jobs=${VEQ_JOBS:-$(nproc)}
common=(-G Ninja -S "$root" -B "$dir")
[ -n "${CI:-}" ] && common+=(-DVEQ_WERROR=ON)
case "$flavour" in
  release) cmake "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ;;
  asan) cmake "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DVEQ_SANITIZE=ON -DVEQ_BENCH=OFF >/dev/null ;;
  tsan) cmake "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DVEQ_TSAN=ON -DVEQ_BENCH=OFF >/dev/null ;;
  fuzz) CC=clang CXX=clang++ cmake "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEQ_FUZZ=ON \
          -DVEQ_TESTS=OFF -DVEQ_BENCH=OFF >/dev/null ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
[ -n "${VEQ_CONFIGURE_ONLY:-}" ] && exit 0
cmake --build "$dir" -j "$jobs"
