#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running KroSDK need.
# With --test also those that only the test command needs (the Windows stage).
# Idempotent: when everything is present it prints nothing and exits 0.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libcjson-dev        # JSON: box descriptions, hub messages, reports
  libserialport-dev   # serial I/O and USB port listing with vendor/product ids
  libgtest-dev        # unit and end-to-end tests
  libbenchmark-dev    # benchmarks under bench/
  clang libclang-rt-14-dev  # libFuzzer targets under fuzz/
  libtsan2            # ThreadSanitizer runtime for scripts/test_tsan.sh (g++ normally brings it)
  binutils            # nm, used by the exported-symbol test
  libedf-dev          # EDF+/BDF+ writing in the kro recorder tool
  python3-mne         # tests read recordings back with MNE-Python (/usr/bin/python3); krosdk's MNE export
  python3-venv        # the krosdk package is tested in a virtual environment
  python3-pip         # pip installs ./python into that environment (no index needed)
  python3-setuptools  # builds the krosdk package for pip (--no-build-isolation)
  python3-numpy       # krosdk's data blocks
  python3-pytest      # krosdk's tests
  python3-matplotlib  # examples/python/plot.py and the live view (python -m krosdk.view)
  python3-tk          # the live view's window (matplotlib's TkAgg backend)
  xvfb                # the live view's tests draw on a virtual display (Xvfb, xvfb-run)
  xauth               # xvfb-run needs it
  iproute2            # ip: loopback up in the fault soak's own network namespace
)
if [ "${1:-}" = "--test" ]; then
  packages+=(
    g++-mingw-w64-x86-64-posix  # cross-builds the Windows DLL (POSIX thread model)
    binutils-mingw-w64-x86-64   # objdump reads the DLL's export and import tables
    wine64                      # runs the Windows tests and examples/acquire
    dpkg-dev                    # dpkg-source unpacks Debian's cjson source for Windows
    googletest                  # GoogleTest sources (/usr/src/googletest) for Windows
  )
fi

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
