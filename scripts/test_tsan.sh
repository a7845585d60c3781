#!/usr/bin/env bash
# ThreadSanitizer stage: builds the library and the tests of the handle, the
# transport and the exported interface with -fsanitize=thread and runs them
# one after another. Any reported race fails the stage.
# Usage: scripts/test_tsan.sh [--build-only | --run-only]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test_build_flags.sh
step=all
case "${1:-}" in --build-only | --run-only) step=$1 ;; esac
dir=build-test-tsan
jobs=$(nproc 2>/dev/null || echo 2)
targets=(test_handle test_sockets test_pipe test_channels test_hubs test_discovery test_api test_public test_hostile_discovery)
if [ "$step" != --run-only ]; then
  echo "== tsan: configure and build"
  # -O1: the same races are found, and the build is a third faster.
  test_build_flags -O1
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRO_TSAN=ON -DKRO_BUILD_BENCH=OFF -DKRO_WERROR=ON \
    "${TEST_BUILD_FLAGS[@]}" \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs" --target KroSDK "${targets[@]}" >"$dir.build.log" 2>&1 \
    || { tail -n 80 "$dir.build.log"; exit 1; }
fi
[ "$step" = --build-only ] && exit 0
echo "== tsan: tests"
# halt_on_error stops a test at its first race, so the run fails with the
# report; second_deadlock_stack gives both stacks of a lock-order report.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"
start=$(date +%s)
(cd "$dir" && ctest -L threads --timeout 300 --output-on-failure)
echo "== tsan: tests took $(( $(date +%s) - start )) s"
