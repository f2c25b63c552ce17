#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (seconds, default 30).
# Fails when a fuzzer finds a crash, and when no fuzzer ran at all (a run that tests nothing passes
# nothing).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: bash scripts/fuzz.sh [SECONDS]" >&2; exit 2; }
[ $# -le 1 ] || usage
seconds="${1:-30}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage

dir="${ORVIK_FUZZ_BUILD_DIR:-build-fuzz}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/orvik-ccache}"
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DORVIK_FUZZ=ON -DORVIK_TESTS=OFF -DORVIK_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)" --target orvik_fuzzers

ran=0
for src in fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  fuzzer="$dir/fuzz/$name"
  if [ ! -x "$fuzzer" ]; then
    echo "$name was not built" >&2
    exit 1
  fi
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  [ -d "fuzz/seeds/${name#fuzz_}" ] && cp -n fuzz/seeds/"${name#fuzz_}"/* "$corpus"/ 2>/dev/null || true
  echo "== $name for ${seconds}s"
  log="$dir/$name.log"
  if ! "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/" "$corpus" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$name found a crash" >&2
    exit 1
  fi
  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ -z "$units" ] || [ "$units" -eq 0 ]; then
    tail -n 20 "$log"
    echo "$name ran no inputs" >&2
    exit 1
  fi
  echo "stat::number_of_executed_units: $units"
  ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
  echo "no fuzzer ran" >&2
  exit 1
fi
echo "$ran fuzzers ran"
