#!/usr/bin/env bash
# Latency and CPU per packet for BOXES boxes behind a simulated hub on
# 127.0.0.1, the same client program on Linux and as a Windows program under
# Wine, against the same Linux simulator program. The simulator writes each
# capture frame's wall-clock write time, the client the wall-clock time its
# data callback was entered; both are joined on (box MAC, packet id) and the
# latency's p50 / p99 / max printed beside the client's CPU per packet.
# Binds UDP 54366: do not run next to the tests. A benchmark, not a test.
#
# Usage: bench/run_hub_latency.sh linux|windows LINUX_BUILD_DIR [WIN_BUILD_DIR] [BOXES] [SECONDS]
set -euo pipefail
side="$1"
linux="$(cd "$2" && pwd)"
win="$(cd "${3:-build-test-windows}" && pwd)"
boxes="${4:-8}"
secs="${5:-10}"
work="$(mktemp -d)"
hub="lat-$side"
sim_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; [ "$side" = windows ] && /usr/lib/wine/wineserver64 -k 2>/dev/null; rm -rf "$work"' EXIT

# The client needs a few seconds to find the hub and settle; the simulator
# runs until it is stopped after the client.
"$linux/bench/bench_hub_latency_sim" "$hub" "$boxes" $((secs + 120)) "$work/sent.txt" >"$work/sim.log" 2>&1 &
sim_pid=$!
until grep -qs running "$work/sim.log"; do sleep 0.1; done

case "$side" in
  linux)
    "$linux/bench/bench_hub_latency_client" "$hub" "$boxes" "$secs" "$work/got.txt" >"$work/client.log" 2>&1
    ;;
  windows)
    export WINEPREFIX="$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    [ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
    # The client writes its file under its Windows name for the path.
    /usr/lib/wine/wine64 "$win/bin/bench_hub_latency_client.exe" "$hub" "$boxes" "$secs" \
      "Z:${work//\//\\}\\got.txt" >"$work/client.log" 2>&1
    ;;
  *) echo "side: linux or windows" >&2; exit 2 ;;
esac
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=""

cpu="$(grep -a "per packet" "$work/client.log")"
awk 'NR == FNR { sent[$1 " " $2] = $3; next }
     ($1 " " $2) in sent { printf "%.1f\n", ($3 - sent[$1 " " $2]) / 1000.0 }' \
  "$work/sent.txt" "$work/got.txt" | sort -n >"$work/lat.txt"
n=$(wc -l <"$work/lat.txt")
[ "$n" -gt 0 ] || { echo "no packets joined"; cat "$work/client.log"; exit 1; }
pick() { sed -n "$(( ($1 * n + 99) / 100 ))p" "$work/lat.txt"; }
# The minimum shows that both sides read the same clock: a negative or large
# minimum would be an offset between them, not a latency.
printf '%s: %d boxes, %d packets joined; latency us min %s p50 %s p99 %s max %s; %s; load %s\n' \
  "$side" "$boxes" "$n" "$(head -n 1 "$work/lat.txt")" "$(pick 50)" "$(pick 99)" "$(tail -n 1 "$work/lat.txt")" "$cpu" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
