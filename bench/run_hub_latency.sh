#!/usr/bin/env bash
# Latency and CPU per packet for BOXES boxes behind a simulated hub on
# 127.0.0.1, the same client program on Linux and as a Windows program under
# Wine, against the same Linux simulator program. The simulator writes each
# capture frame's wall-clock write time, the client the wall-clock time its
# data callback was entered; both are joined on (box MAC, packet id) and the
# latency's p50 / p99 / max printed beside the client's CPU per packet.
# The bare sides run the floor instead of the library: bench_hub_bare_client,
# one thread per box with blocking receives on the boxes' TCP endpoints (a
# WinSock program under Wine for bare-windows). "tree CPU" is the CPU of the
# whole process tree over the measuring window: the client alone on Linux,
# every process of the run's Wine prefix (the client, the Wine server and
# Wine's own services) under Wine.
# Binds UDP 54366: do not run next to the tests. A benchmark, not a test.
#
# BARE_POLL=1 makes the bare reader wait for readiness (50 ms) before each
# receive, the library's earlier read model on Windows; BARE_TIMED=1 gives
# each of its receives 50 ms the way the library does now (on Windows an
# overlapped receive cancelled at the deadline).
#
# KRO_BENCH_PHASE (spread, the default; same; start) fixes where in the
# packet period each box streams, whatever moment the client started it (see
# bench_hub_latency_sim): the library starts its boxes one by one and a bare
# reader all at once, and under Wine packets that arrive together are served
# by one turn of the Wine server, so without a fixed place the two sides would
# not meet the same load.
#
# The bare sides' hub does not announce itself (the bare reader reads the
# endpoints file), so that a library side run at the same time
# (bench/run_hub_latency_pair.sh) never hears of its boxes.
#
# Usage: bench/run_hub_latency.sh linux|windows|bare-linux|bare-windows LINUX_BUILD_DIR [WIN_BUILD_DIR] [BOXES] [SECONDS]
# (WIN_BUILD_DIR/bin holds bench_hub_latency_client.exe and bench_hub_bare_client.exe;
# KRO_BENCH_WINEPREFIX names another Wine prefix than WIN_BUILD_DIR/wineprefix,
# created on first use.)
set -euo pipefail
side="$1"
linux="$(cd "$2" && pwd)"
win="$(cd "${3:-build-test-windows}" && pwd)"
boxes="${4:-8}"
secs="${5:-10}"
work="$(mktemp -d)"
hub="lat-$side"
case "$side" in bare-*) quiet=quiet ;; *) quiet="" ;; esac
sim_pid=""
case "$side" in *windows) wine_side=1 ;; *) wine_side="" ;; esac
# Given to the Wine programs only, not exported: the processes carrying this
# WINEPREFIX are then exactly the run's Wine processes.
WINEPREFIX="${KRO_BENCH_WINEPREFIX:-$win/wineprefix}"
export -n WINEPREFIX
wine_env=(env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=")
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; [ -n "$wine_side" ] && "${wine_env[@]}" /usr/lib/wine/wineserver64 -k 2>/dev/null; rm -rf "$work"' EXIT

# "pid ticks" (user + system CPU) of every process whose WINEPREFIX is this
# run's, or of the client alone.
tck=$(getconf CLK_TCK)
tree_ticks() {
  local pids p line
  if [ -n "$wine_side" ]; then
    # One grep over every environment (NUL-separated entries): quick enough
    # to take at the window's edges even on a loaded machine.
    pids=$(grep -l -a -z -x "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ 2>/dev/null |
           sed 's#^/proc/\([0-9]*\)/environ$#\1#') || true
  else
    pids=$client_pid
  fi
  for p in $pids; do
    read -r line 2>/dev/null <"/proc/$p/stat" || continue
    set -- ${line##*)}
    echo "$p $((${12} + ${13}))"
  done
}
# CPU ms between two tree_ticks files: per process, counting processes born in
# between from zero (one that ended in between is not seen).
tree_cpu_ms() {
  awk -v tck="$tck" 'NR == FNR { a[$1] = $2; next } { d += $2 - (($1 in a) ? a[$1] : 0) }
                     END { printf "%.0f", d * 1000 / tck }' "$1" "$2"
}
# Runs the client in the background; samples the tree's CPU when it starts
# measuring and when it prints its CPU line.
run_client() {
  "$@" >"$work/client.log" 2>&1 &
  client_pid=$!
  until grep -qs measuring "$work/client.log" || ! kill -0 "$client_pid" 2>/dev/null; do sleep 0.05; done
  tree_ticks >"$work/tree0"
  until grep -qs "per packet" "$work/client.log" || ! kill -0 "$client_pid" 2>/dev/null; do sleep 0.05; done
  tree_ticks >"$work/tree1"
  wait "$client_pid" || true
}

# The client needs a few seconds to find the hub and settle; the simulator
# runs until it is stopped after the client.
"$linux/bench/bench_hub_latency_sim" "$hub" "$boxes" $((secs + 120)) "$work/sent.txt" "$work/endpoints.txt" \
  $quiet "phase=${KRO_BENCH_PHASE:-spread}" >"$work/sim.log" 2>&1 &
sim_pid=$!
until grep -qs running "$work/sim.log"; do sleep 0.1; done

if [ -n "$wine_side" ]; then
  [ -f "$WINEPREFIX/system.reg" ] || "${wine_env[@]}" /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
fi
winpath() { echo "Z:${1//\//\\}"; }  # a client's Windows name for a path
case "$side" in
  linux) run_client "$linux/bench/bench_hub_latency_client" "$hub" "$boxes" "$secs" "$work/got.txt" ;;
  bare-linux)
    run_client "$linux/bench/bench_hub_bare_client" "$work/endpoints.txt" "$secs" "$work/got.txt" ${BARE_POLL:+poll} ${BARE_TIMED:+timed}
    ;;
  windows)
    run_client "${wine_env[@]}" /usr/lib/wine/wine64 "$win/bin/bench_hub_latency_client.exe" "$hub" "$boxes" "$secs" \
      "$(winpath "$work/got.txt")"
    ;;
  bare-windows)
    run_client "${wine_env[@]}" /usr/lib/wine/wine64 "$win/bin/bench_hub_bare_client.exe" "$(winpath "$work/endpoints.txt")" "$secs" \
      "$(winpath "$work/got.txt")" ${BARE_POLL:+poll} ${BARE_TIMED:+timed}
    ;;
  *) echo "side: linux, windows, bare-linux or bare-windows" >&2; exit 2 ;;
esac
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=""

cpu="$(grep -a "per packet" "$work/client.log")"
pk=$(sed -n 's/.*packets \([0-9]*\) in.*/\1/p' "$work/client.log")
tree_us="n/a"
[ -n "$pk" ] && [ "$pk" -gt 0 ] && tree_us=$(awk -v ms="$(tree_cpu_ms "$work/tree0" "$work/tree1")" -v n="$pk" 'BEGIN { printf "%.1f", ms * 1000 / n }')
awk 'NR == FNR { sent[$1 " " $2] = $3; next }
     ($1 " " $2) in sent { printf "%.1f\n", ($3 - sent[$1 " " $2]) / 1000.0 }' \
  "$work/sent.txt" "$work/got.txt" | sort -n >"$work/lat.txt"
n=$(wc -l <"$work/lat.txt")
[ "$n" -gt 0 ] || { echo "no packets joined"; cat "$work/client.log"; exit 1; }
pick() { sed -n "$(( ($1 * n + 99) / 100 ))p" "$work/lat.txt"; }
# Per box, ids missing between the first and the last packet the client took
# in its window, and ids it took more than once: both must stay 0.
gaps=$(awk '{ k = $1 " " $2; if (k in seen) dup++; else { seen[k] = 1; u[$1]++ }
              if (!($1 in lo) || $2 < lo[$1]) lo[$1] = $2; if (!($1 in hi) || $2 > hi[$1]) hi[$1] = $2 }
            END { for (m in u) miss += hi[m] - lo[m] + 1 - u[m]; printf "missing %d repeated %d", miss, dup }' "$work/got.txt")
# The minimum shows that both sides read the same clock: a negative or large
# minimum would be an offset between them, not a latency.
printf '%s: %d boxes (phase %s), %d packets joined, %s; latency us min %s p50 %s p99 %s max %s; %s; tree CPU %s us per packet; load %s\n' \
  "$side" "$boxes" "${KRO_BENCH_PHASE:-spread}" "$n" "$gaps" "$(head -n 1 "$work/lat.txt")" "$(pick 50)" "$(pick 99)" "$(tail -n 1 "$work/lat.txt")" "$cpu" "$tree_us" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
