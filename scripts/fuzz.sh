#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (seconds, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/orvik-ccache}"
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DORVIK_FUZZ=ON -DORVIK_TESTS=OFF -DORVIK_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target orvik_fuzzers

for fuzzer in build-fuzz/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  [ -d "fuzz/seeds/${name#fuzz_}" ] && cp -n fuzz/seeds/"${name#fuzz_}"/* "$corpus"/ 2>/dev/null || true
  echo "== $name for ${seconds}s"
  log="build-fuzz/$name.log"
  if ! "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build-fuzz/" "$corpus" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$name found a crash" >&2
    exit 1
  fi
  grep -E 'stat::number_of_executed_units' "$log" || true
done
