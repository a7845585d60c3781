#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 20).
# With --ci, each target makes a fixed number of runs from a fixed seed instead,
# so that the test command gives the same result every time.
# Usage: scripts/fuzz.sh [--build-only | --run-only] [SECONDS | --ci]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test_build_flags.sh
step=all
case "${1:-}" in --build-only | --run-only) step=$1; shift ;; esac
limit=(-max_total_time="${1:-20}")
label="${1:-20}s"
if [ "${1:-}" = "--ci" ]; then
  limit=(-seed=1 -runs=150000)
  label="150000 runs, seed 1"
fi
dir=build-fuzz
targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
if [ "$step" != --run-only ]; then
  test_build_flags -O2
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DKRO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRO_WERROR=ON \
    "${TEST_BUILD_FLAGS[@]}" \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j"$(nproc)" --target $targets >"$dir.build.log" 2>&1 || { tail -n 60 "$dir.build.log"; exit 1; }
fi
[ "$step" = --build-only ] && exit 0
for t in $targets; do
  corpus="$(mktemp -d)"
  seeds="fuzz/corpus/${t#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "== fuzz $t ($label)"
  "$dir/fuzz/$t" "${limit[@]}" -max_len=16384 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$dir/$t-" "$corpus" >"$dir/$t.log" 2>&1 \
    || { tail -n 60 "$dir/$t.log"; rm -rf "$corpus"; exit 1; }
  tail -n 1 "$dir/$t.log"
  rm -rf "$corpus"
done
