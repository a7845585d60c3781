#!/usr/bin/env bash
# The fault soak of the test command: 60 s of kro-soak from the normal build
# with a fixed seed; any violation fails the stage. Its simulated hubs
# announce themselves to UDP 54366: where the machine allows it (root), the
# soak runs in a network namespace of its own with only a loopback
# interface, so that no other user of that port can disturb it; otherwise
# it runs as it is, alone, after the normal configuration's ctest.
# Usage: scripts/test_soak.sh [BUILD_DIR] [SECONDS] [SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-test-normal}
seconds=${2:-60}
seed=${3:-20261213}
bin="$dir/bench/kro-soak"
if [ ! -x "$bin" ]; then
  echo "test_soak: $bin is missing (configure with KRO_BUILD_BENCH=ON)" >&2
  exit 1
fi
run=("$bin" --seed "$seed" --seconds "$seconds" --json "$dir/soak-report.json")
echo "== soak: $seconds s, seed $seed"
if command -v unshare >/dev/null && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  unshare -n sh -c 'ip link set lo up && exec "$@"' soak "${run[@]}"
else
  "${run[@]}"
fi
