#!/usr/bin/env bash
# The main job: sets up a fresh machine, builds the SDK, starts a simulated
# hub with one box on 127.0.0.1 and runs examples/acquire against it for
# about ten seconds, printing blocks, losses, triggers and the two reports.
# Usage: scripts/demo.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-10}"
bash scripts/setup.sh
dir=build
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j"$(nproc)" --target KroSDK kro-sim acquire >"$dir.build.log" 2>&1 \
  || { tail -n 60 "$dir.build.log"; exit 1; }

simlog="$(mktemp)"
# The simulated hub drops a few packets now and then, so the demo shows the
# loss report and the gap filler at work.
"$dir/sim/kro-sim" --hub demo-hub --box 102 --drop-every 4 --trigger-every 3 \
  --seconds $((secs + 20)) >"$simlog" 2>&1 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true; wait $sim_pid 2>/dev/null || true; rm -f "$simlog"' EXIT
sleep 1
echo "== simulated hub"
cat "$simlog"
echo "== examples/acquire $secs"
"$dir/examples/acquire" "$secs"
