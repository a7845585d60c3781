#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and builds examples/ as an
# outside project against it, once through the CMake package and once through
# pkg-config. Usage: scripts/check_install.sh BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$root/examples" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig:$work/prefix/lib/x86_64-linux-gnu/pkgconfig" \
  cmake -S "$root/examples" -B "$work/with-pkgconfig" -DKRO_EXAMPLES_USE_PKGCONFIG=ON >/dev/null
cmake --build "$work/with-pkgconfig" >/dev/null
echo "install check: examples built against the installed package (CMake and pkg-config)"
