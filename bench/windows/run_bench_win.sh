#!/usr/bin/env bash
# CPU per packet of the Windows DLL under Wine for BOXES boxes behind a
# simulated hub on 127.0.0.1: the client process's own CPU (all its threads,
# from inside) per delivered packet. Wine's server process is not counted.
# Binds UDP 54366: do not run next to the tests.
# Usage: bench/windows/run_bench_win.sh WIN_BUILD_DIR LINUX_BUILD_DIR [BOXES] [SECONDS]
set -euo pipefail
win="$(cd "$1" && pwd)"
sim="$2/sim/kro-sim"
boxes="${3:-8}"
secs="${4:-10}"
export WINEPREFIX="$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
[ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot -i >/dev/null 2>&1
args=()
for _ in $(seq "$boxes"); do args+=(--box 102); done
"$sim" --hub bench-win "${args[@]}" --seconds $((secs + 90)) >"$win/bench-sim.log" 2>&1 &
sim_pid=$!
log="$win/bench-client.log"
"$wine" "$win/bin/bench_hub_win.exe" bench-win "$boxes" "$secs" >"$log" 2>&1 &
client=$!
trap 'kill $sim_pid 2>/dev/null || true; /usr/lib/wine/wineserver64 -k 2>/dev/null || true' EXIT
until grep -q measuring "$log" 2>/dev/null; do
  kill -0 $client 2>/dev/null || { cat "$log"; exit 1; }
  sleep 0.2
done
wait $client || true
grep -a "per packet" "$log"
