#!/usr/bin/env bash
# Installs what is missing, builds, and runs veq-tandrel with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh"
"$root/scripts/build.sh" release >&2
exec "$root/build/release/bin/veq-tandrel" "$@"
