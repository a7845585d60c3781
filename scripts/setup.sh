#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running KroSDK need.
# Idempotent: when everything is present it prints nothing and exits 0.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libcjson-dev        # JSON: box descriptions, hub messages, reports
  libserialport-dev   # serial I/O and USB port listing with vendor/product ids
  libgtest-dev        # unit and end-to-end tests
  libbenchmark-dev    # benchmarks under bench/
  clang libclang-rt-14-dev  # libFuzzer targets under fuzz/
  binutils            # nm, used by the exported-symbol test
  libedf-dev          # EDF+/BDF+ writing in the kro recorder tool
  python3-mne         # tests read recordings back with MNE-Python (/usr/bin/python3)
  iproute2            # ip: loopback up in the fault soak's own network namespace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
