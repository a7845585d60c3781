#!/usr/bin/env bash
# Sets up a fresh machine, builds a normal and an AddressSanitizer +
# UndefinedBehaviorSanitizer configuration, and runs every test on both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
t0=$(date +%s)
at() { echo "(at $(( $(date +%s) - t0 )) s)"; }  # where each stage starts, for the time budget
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
for cfg in normal asan; do
  dir=build-test-$cfg
  extra=()
  # liblsl is a separate build; the sanitizer configuration leaves kro stream out.
  [ "$cfg" = asan ] && extra=(-DKRO_SANITIZE=ON -DKRO_BUILD_BENCH=OFF -DKRO_WITH_LSL=OFF)
  echo "== $cfg: configure and build $(at)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRO_WERROR=ON "${extra[@]}" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1 || { tail -n 80 "$dir.build.log"; exit 1; }
  echo "== $cfg: tests $(at)"
  (cd "$dir" && ctest -j"$jobs" --timeout 300 --output-on-failure)
  if [ "$cfg" = normal ]; then
    echo "== install and outside-project build of examples/ $(at)"
    bash scripts/check_install.sh "$dir"
    bash scripts/test_soak.sh "$dir"
  fi
done
echo "== Python package against the normal build $(at)" && bash scripts/test_python.sh build-test-normal
echo "== tsan $(at)"
bash scripts/test_tsan.sh
echo "== short fuzz runs $(at)"
bash scripts/fuzz.sh --ci
echo "== windows $(at)"
bash scripts/test_windows.sh build-test-normal
echo "== every stage passed $(at)"
