#!/usr/bin/env bash
# Python stage of the test command: installs the krosdk package into a virtual
# environment inside the build folder (Debian's NumPy, MNE and pytest come in
# through --system-site-packages) and runs its tests against that build's
# library and kro-sim. The hub tests bind UDP 54366: run this stage only when
# no CTest test runs.
#   scripts/test_python.sh [BUILD_DIR]   (default build-test-normal)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build-test-normal}" && pwd)
lib="$build/src/liblibKroSDK.so"
sim="$build/sim/kro-sim"
usb_shim="$build/sim/libkro_sim_usb_ports.so"  # pseudo-terminal boxes as USB ports
[ -f "$lib" ] && [ -x "$sim" ] && [ -f "$usb_shim" ] \
  || { echo "test_python: build $build first (KroSDK, kro-sim, kro_sim_usb_ports)"; exit 1; }
venv="$build/py-venv"
if [ ! -x "$venv/bin/python" ]; then
  /usr/bin/python3 -m venv --system-site-packages "$venv"
fi
# Built from a copy in a temporary folder: the checkout may be read-only, and
# the build leaves build/ and *.egg-info behind.
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
cp -r python "$src/python"
"$venv/bin/python" -m pip install -q --no-build-isolation --no-index --no-deps --force-reinstall "$src/python" \
  >"$build/py-install.log" 2>&1 || { cat "$build/py-install.log"; exit 1; }
# Run from outside the source tree so that the installed package is the one tested.
cd "$build"
set +e
KROSDK_LIBRARY="$lib" KROSDK_SIM="$sim" KROSDK_SIM_USB_PORTS="$usb_shim" timeout 600 "$venv/bin/python" -m pytest -p no:cacheprovider -q \
  "$OLDPWD/python/tests"
rc=$?
set -e
# Exit code 5 means no test was collected: a broken stage, never a pass.
[ $rc -eq 5 ] && { echo "test_python: no tests collected"; exit 1; }
exit $rc
