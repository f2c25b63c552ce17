#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/ with --sanitize). Warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")/.."

case "$*" in
  "" | --sanitize) ;;
  *) echo "usage: bash scripts/build.sh [--sanitize]" >&2; exit 2 ;;
esac

dir=build
flags=(-DORVIK_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags+=(-DORVIK_SANITIZE=ON -DORVIK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
fi
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/orvik-ccache}"
# Paths relative to the checkout, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
