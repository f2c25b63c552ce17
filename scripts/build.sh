#!/usr/bin/env bash
# Configures and builds into build/ (build-asan/ with --sanitize, build-windows/ with --windows: the
# programs and tests cross-compiled for Windows, without the Qt desktop shell). Warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")/.."

case "$*" in
  "" | --sanitize | --windows) ;;
  *) echo "usage: bash scripts/build.sh [--sanitize|--windows]" >&2; exit 2 ;;
esac

dir=build
flags=(-DORVIK_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags+=(-DORVIK_SANITIZE=ON -DORVIK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
fi
if [ "${1:-}" = "--windows" ]; then
  dir=build-windows
  # The static libraries, built once (long) and then found in the cache.
  bash scripts/windows-deps.sh
  flags+=(-DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/toolchain-mingw.cmake"
    -DORVIK_WINDOWS_PREFIX="$(bash scripts/windows-deps.sh --prefix)" -DORVIK_BENCH=OFF
    # No debug info: with it the static MinGW links take minutes and the CLI alone is 250 MB.
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")
fi
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/orvik-ccache}"
# Paths relative to the checkout, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
