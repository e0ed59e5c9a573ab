#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing restdesk need.
# Idempotent: returns at once when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  qt6-base-dev fonts-dejavu-core xdg-utils
  curl
)
if [ "${RESTDESK_WITH_BROWSER:-0}" = 1 ]; then
  packages+=(chromium nodejs npm)
fi
# Load generator and the peer server the load benchmarks compare with.
if [ "${RESTDESK_WITH_BENCH:-0}" = 1 ]; then
  packages+=(wrk nginx-light)
fi
if [ "${RESTDESK_WITH_FUZZ:-0}" = 1 ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
