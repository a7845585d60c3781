#!/usr/bin/env bash
# Sets up a fresh machine, builds a normal and an AddressSanitizer +
# UndefinedBehaviorSanitizer configuration, and runs every test on both,
# then the ThreadSanitizer, fuzz, Windows and Python stages.
#
# Most of the tests wait on time-outs and one another (the ones that use
# UDP 54366 run one at a time), so the cores are mostly idle while they
# run. The builds of the later stages therefore run meanwhile, one after
# another at the lowest priority, so that they take only what the tests
# leave. Each stage's tests start once its build is done; the Python
# package's come last, when nothing else runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test_build_flags.sh
bash scripts/setup.sh --test
jobs=$(nproc 2>/dev/null || echo 2)
t0=$(date +%s)
at() { echo "(at $(( $(date +%s) - t0 )) s)"; }  # where each stage starts, for the time budget
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0

configure_and_build() {  # CFG OPTIMISATION, then extra CMake options
  local dir=build-test-$1
  test_build_flags "$2"
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRO_WERROR=ON "${TEST_BUILD_FLAGS[@]}" "$@" \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1 || { tail -n 80 "$dir.build.log"; return 1; }
}
run_ctest() { (cd "build-test-$1" && ctest -j"$jobs" --timeout 300 --output-on-failure); }

echo "== normal: configure and build $(at)"
configure_and_build normal -O2

# The later builds, in the order their tests run (the Windows stage last:
# its tests take the least time once its build is done), as one background
# job in a process group of its own. Its log and a file per finished build
# are in $bgdir.
bgdir=build-test-background
rm -rf "$bgdir" && mkdir "$bgdir"
set -m
(
  set -e
  # The builds it starts inherit this: they run only when the tests leave
  # a core idle (SCHED_IDLE), and at the lowest priority where that policy
  # is not allowed.
  renice -n 19 -p "$BASHPID" >/dev/null
  chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || true
  step() { local name=$1; shift; echo "== $name: build $(at)"; "$@"; touch "$bgdir/$name.done"; }
  # liblsl is a separate build; the sanitizer configuration leaves kro stream out.
  # -O1: the sanitizers find the same faults there, and the instrumented
  # code builds in half the time of -O2.
  step asan configure_and_build asan -O1 -DKRO_SANITIZE=ON -DKRO_BUILD_BENCH=OFF -DKRO_WITH_LSL=OFF
  step tsan bash scripts/test_tsan.sh --build-only
  step fuzz bash scripts/fuzz.sh --build-only --ci
  step windows bash scripts/test_windows.sh --build-only build-test-normal
  echo "== background builds done $(at)"
) >"$bgdir/log" 2>&1 </dev/null &
bg=$!
set +m
trap 'kill -- -"$bg" 2>/dev/null || true' EXIT
# Waits until the background build NAME is done; if the job failed first,
# shows its log and stops.
wait_build() {
  until [ -e "$bgdir/$1.done" ]; do
    if ! kill -0 "$bg" 2>/dev/null && [ ! -e "$bgdir/$1.done" ]; then
      echo "background build of $1 failed:"; cat "$bgdir/log"; exit 1
    fi
    sleep 2
  done
}

echo "== normal: tests $(at)"
run_ctest normal
echo "== install and outside-project build of examples/ $(at)"
bash scripts/check_install.sh build-test-normal
bash scripts/test_soak.sh build-test-normal
wait_build asan
echo "== asan: tests $(at)"
run_ctest asan
wait_build tsan
echo "== tsan $(at)"
bash scripts/test_tsan.sh --run-only
wait_build fuzz
echo "== short fuzz runs $(at)"
bash scripts/fuzz.sh --run-only --ci
wait_build windows
echo "== windows $(at)"
bash scripts/test_windows.sh --run-only build-test-normal
wait "$bg"
trap - EXIT
# Last, on a machine with nothing else to do: the package's callbacks enter
# Python on the library's worker thread, and with the cores busy the
# interpreter lock can hold a worker long enough to bunch its packets, which
# the tests of the stamps would rightly report.
echo "== Python package against the normal build $(at)" && bash scripts/test_python.sh build-test-normal
echo "== background builds:"; grep "^== " "$bgdir/log"
echo "== every stage passed $(at)"
