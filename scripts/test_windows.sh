#!/usr/bin/env bash
# The Windows stage of the test command: cross-builds the DLL, its tests and
# examples/acquire with MinGW-w64, and runs them under Wine (a private prefix
# inside the build folder, created once) against the Linux simulator:
# portable unit tests, the DLL's export and import tables, the end-to-end
# test through the DLL against a simulated hub and triggers on their samples
# through it, the serial channel on a pseudo-terminal box mapped as a COM
# port, boxes on COM ports that vanish while the library reads,
# examples/acquire for a few seconds, and kro.exe stream (with liblsl
# cross-built from its pinned source) received by the Linux build's LSL
# inlet test.
# Usage: scripts/test_windows.sh [--build-only | --run-only] [LINUX_BUILD_DIR]
# (default build-test-normal, which provides kro-sim and tools/test_kro_stream)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test_build_flags.sh
step=all
case "${1:-}" in --build-only | --run-only) step=$1; shift ;; esac
[ "$step" = --run-only ] || bash scripts/setup.sh --test
linux_dir="${1:-build-test-normal}"
dir=build-test-windows
jobs=$(nproc 2>/dev/null || echo 2)
start=$(date +%s)

wine=/usr/lib/wine/wine64
export WINEPREFIX="$PWD/$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ "$step" != --run-only ]; then
  if [ ! -x "$linux_dir/sim/kro-sim" ]; then
    cmake -S . -B "$linux_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$linux_dir.configure.log" 2>&1 \
      || { cat "$linux_dir.configure.log"; exit 1; }
    cmake --build "$linux_dir" -j"$jobs" --target kro-sim >"$linux_dir.build.log" 2>&1 \
      || { tail -n 60 "$linux_dir.build.log"; exit 1; }
  fi

  echo "== windows: cJSON source, configure and build"
  cjson="$(bash scripts/cjson_source.sh "$dir")"
  test_build_flags -O2
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${TEST_BUILD_FLAGS[@]}" \
    -DKRO_WERROR=ON -DKRO_CJSON_SOURCE_DIR="$cjson" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1 || { tail -n 80 "$dir.build.log"; exit 1; }

  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== windows: creating the Wine prefix"
    "$wine" wineboot -i >"$dir/wineboot.log" 2>&1 || { cat "$dir/wineboot.log"; exit 1; }
  fi
fi
[ "$step" = --build-only ] && exit 0
sim="$linux_dir/sim/kro-sim"

# One Wine server for the whole stage, its diagnostics kept in the build folder.
# Its background services start here too, with their output in the log: a
# test that started them would hand them its output pipe, and ctest would
# wait for them.
/usr/lib/wine/wineserver64 -k 2>/dev/null || true
/usr/lib/wine/wineserver64 -p >"$dir/wineserver.log" 2>&1
"$wine" wineboot >>"$dir/wineserver.log" 2>&1 </dev/null

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
}
trap cleanup EXIT

# Starts kro-sim with the given arguments; its output goes to $dir/$1.log.
start_sim() {
  local log="$dir/$1.log"
  shift
  "$sim" "$@" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    grep -q "^running" "$log" && return 0
    sleep 0.1
  done
  cat "$log"
  return 1
}
stop_sims() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}

echo "== windows: unit tests and the DLL's tables under Wine"
(cd "$dir" && ctest -j"$jobs" -L unit --timeout 300 --output-on-failure)

echo "== windows: serial channel on a simulated box mapped as COM12"
start_sim sim-pty --box 102 --seconds 300
pts="$(grep -o 'port=/dev/pts/[0-9]*' "$dir/sim-pty.log" | head -n 1 | cut -d= -f2)"
[ -n "$pts" ] || { cat "$dir/sim-pty.log"; exit 1; }
ln -sfn "$pts" "$WINEPREFIX/dosdevices/com12"
KRO_WIN_COM=COM12 "$wine" "$dir/bin/test_win_com.exe"
stop_sims
rm -f "$WINEPREFIX/dosdevices/com12"

echo "== windows: boxes on COM13-15 vanish while the library reads"
start_sim sim-vanish --box 102 --box 102 --box 102 --seconds 300
mapfile -t vanish_pts < <(grep -o 'port=/dev/pts/[0-9]*' "$dir/sim-vanish.log" | cut -d= -f2)
[ "${#vanish_pts[@]}" -eq 3 ] || { cat "$dir/sim-vanish.log"; exit 1; }
for i in 0 1 2; do ln -sfn "${vanish_pts[$i]}" "$WINEPREFIX/dosdevices/com$((13 + i))"; done
# The test says "vanish now" once it waits in reads; the simulator is then
# stopped, which closes the pseudo-terminals under it.
KRO_WIN_COM_READ=COM13 KRO_WIN_COM_WAIT=COM14 KRO_WIN_COM_DLL=COM15 \
  timeout 180 "$wine" "$dir/bin/test_win_com_vanish.exe" >"$dir/com-vanish.log" 2>&1 &
vanish_test=$!
for _ in $(seq 600); do
  grep -q "vanish now" "$dir/com-vanish.log" && break
  kill -0 "$vanish_test" 2>/dev/null || break
  sleep 0.1
done
stop_sims
wait "$vanish_test" || { cat "$dir/com-vanish.log"; exit 1; }
grep -E "^\[ +(OK|PASSED) " "$dir/com-vanish.log"
rm -f "$WINEPREFIX"/dosdevices/com1[345]

echo "== windows: end to end through the DLL against a simulated hub"
start_sim sim-hub --hub win-e2e --box 102 --drop-every 2 --trigger-every 1 --cut-every 6 --seconds 300
KRO_WIN_HUB=win-e2e "$wine" "$dir/bin/test_win_hub_e2e.exe" --gtest_filter='-WinHubAlign.*'
stop_sims

echo "== windows: triggers on their samples through the DLL, both packet shapes"
# The simulator takes control lines from a pipe that this script holds open.
# Each time box I starts streaming, steer_box asks for the time of its
# sample 0; the first time it also raises triggers at known samples and makes
# the box send two packets twice. The test reads the simulator's replies from
# its log.
ctl="$dir/sim-align.ctl"
rm -f "$ctl"
mkfifo "$ctl"
exec 3<>"$ctl"
"$sim" --hub win-align --box 102 --box 101 --control --seconds 120 <"$ctl" >"$dir/sim-align.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "^running" "$dir/sim-align.log" && break; sleep 0.1; done
steer_box() {
  local i=$1 seen=0 now v=1
  for _ in $(seq 1200); do
    now=$(grep -c "^box$i streaming" "$dir/sim-align.log" || true)
    if [ "$now" -gt "$seen" ]; then
      echo "clock $i" >&3
      if [ "$seen" -eq 0 ]; then
        for n in 523 917 1306 1641; do echo "trigger $i 1 $v sample $n" >&3; v=$((v + 1)); done
        (sleep 0.4; echo "dup $i 1" >&3; sleep 0.4; echo "dup $i 1" >&3) &
      fi
      seen=$now
    fi
    sleep 0.1
  done
}
steer_box 0 &
pids+=($!)
steer_box 1 &
pids+=($!)
align_log="$(pwd -P)/$dir/sim-align.log"
KRO_WIN_HUB=win-align KRO_WIN_ALIGN_LOG="Z:${align_log//\//\\}" \
  "$wine" "$dir/bin/test_win_hub_e2e.exe" --gtest_filter='WinHubAlign.*' \
  || { cat "$dir/sim-align.log"; exit 1; }
stop_sims
exec 3>&-
rm -f "$ctl"

echo "== windows: examples/acquire under Wine against kro-sim --hub"
start_sim sim-acquire --hub win-demo --box 102 --drop-every 4 --trigger-every 2 --seconds 300
"$wine" "$dir/bin/acquire.exe" 5 >"$dir/acquire.log" 2>&1 \
  || { cat "$dir/acquire.log"; exit 1; }
tail -n 15 "$dir/acquire.log"
stop_sims
echo "== windows: kro.exe list, info and record under Wine against kro-sim --hub"
if [ -f "$dir/bin/kro.exe" ]; then
  start_sim sim-kro --hub win-kro --box 102 --seconds 300
  mac="$(grep -o 'boxMac=[0-9A-F]*' "$dir/sim-kro.log" | head -n 1 | cut -d= -f2)"
  timeout 60 "$wine" "$dir/bin/kro.exe" list --hub win-kro --wait 3 >"$dir/kro-list.log" 2>&1 \
    && grep -q "$mac" "$dir/kro-list.log" || { echo "kro.exe list:"; cat "$dir/kro-list.log"; exit 1; }
  timeout 60 "$wine" "$dir/bin/kro.exe" info "$mac" --wait 3 >"$dir/kro-info.log" 2>&1 \
    && grep -q "00660A0B0C00" "$dir/kro-info.log" || { echo "kro.exe info:"; cat "$dir/kro-info.log"; exit 1; }
  # Without EDFlib there is no 'record': a clear message and exit code 2.
  rc=0; timeout 60 "$wine" "$dir/bin/kro.exe" record "$mac" --seconds 1 --out x.edf >"$dir/kro-record.log" 2>&1 || rc=$?
  [ "$rc" -eq 2 ] && grep -q "built without EDFlib" "$dir/kro-record.log" \
    || { echo "kro.exe record (exit $rc):"; cat "$dir/kro-record.log"; exit 1; }
  stop_sims
  echo "kro.exe list, info and record: ok"
fi

echo "== windows: kro.exe stream under Wine, received by a Linux LSL inlet"
# LSL finds streams by multicast, so this runs in a network namespace of its
# own with multicast on loopback; Wine's sockets live in the Wine server, so
# a new one starts in that namespace.
inlet="$linux_dir/tools/test_kro_stream"
if [ ! -x "$inlet" ] && cmake --build "$linux_dir" --target help 2>/dev/null | grep -qE '(^| )test_kro_stream(:|$)'; then
  cmake --build "$linux_dir" -j"$jobs" --target test_kro_stream >"$linux_dir.build.log" 2>&1 \
    || { tail -n 60 "$linux_dir.build.log"; exit 1; }
fi
if [ ! -f "$dir/bin/kro.exe" ] || [ ! -f "$dir/bin/liblsl.dll" ] || [ ! -x "$inlet" ]; then
  echo "kro.exe with liblsl.dll, or the Linux inlet test, was not built (no liblsl source); not tested"
else
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  KRO_WIN_KRO="$PWD/$dir/bin/kro.exe" KRO_WINE="$wine" timeout 300 sh tests/cli/lsl/in_own_netns.sh sh -c '
    /usr/lib/wine/wineserver64 -p && "$KRO_WINE" wineboot </dev/null >/dev/null 2>&1 &&
    exec "$0" --gtest_filter=KroStream.WindowsToolUnderWineReachesALinuxInlet' "$PWD/$inlet" \
    >"$dir/kro-stream.log" 2>&1 || { cat "$dir/kro-stream.log"; exit 1; }
  grep -q "^\[  PASSED  \] 1 test" "$dir/kro-stream.log" || { cat "$dir/kro-stream.log"; exit 1; }
  grep -E "^\[ +OK " "$dir/kro-stream.log"
fi
echo "== windows stage: $(( $(date +%s) - start )) s"
