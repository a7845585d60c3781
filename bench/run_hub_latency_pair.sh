#!/usr/bin/env bash
# The library and the bare reader at once, each with a simulator of its own
# (bench/run_hub_latency.sh started twice side by side), ROUNDS times: both
# meet the same machine over the same window, so each round's ratio holds
# even when the machine's speed moves between rounds. Under Wine each side
# has a Wine prefix of its own, so that its "tree CPU" (client, Wine server,
# Wine's services) is its own. Prints both sides' lines of every round, then
# the median and range of the rounds' ratios (library / bare) of tree CPU per
# packet and of latency p99.
# Binds UDP 54366 (the library side): do not run next to the tests.
#
# Both simulators take the same KRO_BENCH_PHASE (see run_hub_latency.sh), so
# box i of either side streams at the same place of the packet period.
#
# aa-linux and aa-windows run the bare reader on both sides (an A/A check):
# their ratios show how far the set-up alone moves a round, the spread a
# library round's ratio has to be read against.
#
# Usage: bench/run_hub_latency_pair.sh linux|windows|aa-linux|aa-windows LINUX_BUILD_DIR [WIN_BUILD_DIR] [BOXES] [SECONDS] [ROUNDS]
set -euo pipefail
platform="$1"
linux="$2"
win="${3:-build-test-windows}"
boxes="${4:-8}"
secs="${5:-10}"
rounds="${6:-5}"
here="$(cd "$(dirname "$0")" && pwd)"
case "$platform" in
  linux) lib_side=linux bare_side=bare-linux ;;
  windows) lib_side=windows bare_side=bare-windows ;;
  aa-linux) lib_side=bare-linux bare_side=bare-linux ;;
  aa-windows) lib_side=bare-windows bare_side=bare-windows ;;
  *) echo "platform: linux, windows, aa-linux or aa-windows" >&2; exit 2 ;;
esac
case "$platform" in aa-*) pair="bare / bare" ;; *) pair="library / bare" ;; esac
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
win_abs="$(cd "$win" 2>/dev/null && pwd || echo "$win")"

field() {  # the number after "$2 " in the line of file $1
  sed -n "s/.*$2 \([0-9.]*\).*/\1/p" "$1" | head -n 1
}
for r in $(seq 1 "$rounds"); do
  KRO_BENCH_WINEPREFIX="$win_abs/wineprefix" bash "$here/run_hub_latency.sh" "$lib_side" "$linux" "$win" "$boxes" "$secs" \
    >"$out/lib.$r" 2>&1 &
  lib_pid=$!
  KRO_BENCH_WINEPREFIX="$win_abs/wineprefix-bare" bash "$here/run_hub_latency.sh" "$bare_side" "$linux" "$win" "$boxes" "$secs" \
    >"$out/bare.$r" 2>&1 &
  bare_pid=$!
  wait "$lib_pid" || { cat "$out/lib.$r"; exit 1; }
  wait "$bare_pid" || { cat "$out/bare.$r"; exit 1; }
  cat "$out/lib.$r" "$out/bare.$r"
  awk -v lc="$(field "$out/lib.$r" "tree CPU")" -v bc="$(field "$out/bare.$r" "tree CPU")" \
      -v lp="$(field "$out/lib.$r" p99)" -v bp="$(field "$out/bare.$r" p99)" \
      'BEGIN { if (bc > 0 && bp > 0) printf "round ratio: tree CPU %.2f p99 %.2f\n", lc / bc, lp / bp }' | tee -a "$out/ratios"
done
# Median and range of each column of the rounds' ratios.
for col in 5 7; do
  name=$([ "$col" = 5 ] && echo "tree CPU" || echo "p99")
  awk -v c="$col" '{ print $c }' "$out/ratios" | sort -n |
    awk -v name="$name" -v set="$platform $boxes boxes, phase ${KRO_BENCH_PHASE:-spread}" -v pair="$pair" '{ v[NR] = $1 }
      END { if (NR == 0) exit; m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%s: %s %s over %d rounds: median %.2f (%.2f-%.2f)\n", set, pair, name, NR, m, v[1], v[NR] }'
done
