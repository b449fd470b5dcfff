#!/usr/bin/env bash
# Installs what building, running and testing veq-tandrel needs from Debian's packages. Idempotent:
# packages already present are not fetched again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libssl-dev openssl libsecret-1-dev libboost1.81-dev libboost-json1.81-dev libsimdjson-dev
  libavahi-client-dev libzstd-dev zstd libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-tidy
  dbus gnome-keyring libglib2.0-bin libsecret-tools avahi-daemon avahi-utils iproute2 nodejs python3
  qt6-base-dev qt6-qpa-plugins libqrencode-dev
  libzbar-dev zbar-tools xvfb trayer fonts-noto-cjk xdotool x11-utils imagemagick
  libxcb1-dev qt6-wayland weston
)

# npm fetches the node runtime of scripts/setup-node.sh; some nodejs packages bring their own npm.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}" >&2
# The package manager's chatter goes to standard error: callers such as run.sh keep standard output
# for the program's own output.
"${sudo[@]}" apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
